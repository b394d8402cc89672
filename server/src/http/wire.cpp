#include "http/wire.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>

namespace morvel::http {

bhttp::response_header<> head_of(const Response& res, unsigned version) {
  bhttp::response_header<> h;
  h.version(version);
  h.result(res.status);
  for (const auto& [name, value] : res.headers.fields()) h.insert(name, value);
  return h;
}

// A head with a length goes out like a whole small message; a chunked one by the timed write of the
// head alone.
asio::awaitable<void> write_head_only(Connection& c, bhttp::response_header<>&& h, std::optional<std::uint64_t> length,
                                      bool chunked, bool keep_alive, const ServerOptions& o) {
  bhttp::response<bhttp::empty_body> m(std::move(h));
  if (length) m.content_length(*length);
  if (chunked) m.chunked(true);
  m.keep_alive(keep_alive);
  if (!chunked) co_return co_await send_message(c, m, o);
  bhttp::response_serializer<bhttp::empty_body> sr(m);
  co_await bhttp::async_write_header(c.writer.timed(o), sr, asio::use_awaitable);
}

asio::awaitable<void> ChunkWriter::write(std::string_view data) {
  if (data.empty()) co_return;  // an empty chunk would end the body
  const auto bytes = asio::buffer(data.data(), data.size());
  writing_ = true;
  if (chunked_) {
    co_await asio::async_write(c_.writer.timed(options_), bhttp::make_chunk(bytes), asio::use_awaitable);
  } else {
    co_await asio::async_write(c_.writer.timed(options_), bytes, asio::use_awaitable);
  }
  writing_ = false;
}

}  // namespace morvel::http
