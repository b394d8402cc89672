#include "http/write_response.hpp"

#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>

#include "async/timers.hpp"
#include "http/compressed_response.hpp"
#include "http/send_file.hpp"
#include "http/wire.hpp"

namespace morvel::http {
namespace answer {
namespace {

// The head of a file answer of `length` bytes as it goes on the wire.
std::string file_head(const Response& r, unsigned version, std::uint64_t length, bool keep_alive) {
  bhttp::response<bhttp::empty_body> m(head_of(r, version));
  m.content_length(length);
  m.keep_alive(keep_alive);
  std::ostringstream out;
  out << m.base();
  return std::move(out).str();
}

// Completes when the client closes its side (or sends anything, which a client waiting for a
// streamed answer does not do).
asio::awaitable<void> client_gone(Connection& c) {
  char byte = 0;
  auto [ec, n] = co_await c.stream.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

}  // namespace
}  // namespace answer

asio::awaitable<void> write_response(Connection& c, Response& res, bool head, unsigned version, bool keep_alive,
                                     const ServerOptions& o, Coding coding) {
  c.answered = true;
  auto h = head_of(res, version);
  if (coding != Coding::identity) {
    co_await write_compressed_response(c, std::move(h), std::get<std::string>(res.body), coding, head, keep_alive, o);
  } else if (auto* s = std::get_if<std::string>(&res.body)) {
    if (head) co_return co_await write_head_only(c, std::move(h), s->size(), false, keep_alive, o);
    bhttp::response<bhttp::string_body> m(std::move(h), std::move(*s));
    m.keep_alive(keep_alive);
    m.prepare_payload();
    co_await send_message(c, m, o);
  } else if (auto* b = std::get_if<StaticBytes>(&res.body)) {
    if (head) co_return co_await write_head_only(c, std::move(h), b->data.size(), false, keep_alive, o);
    bhttp::response<bhttp::span_body<const char>> m(std::move(h));
    m.body() = {b->data.data(), b->data.size()};
    m.keep_alive(keep_alive);
    m.prepare_payload();
    co_await send_message(c, m, o);
  } else if (auto* f = std::get_if<FileBody>(&res.body)) {
    co_await send_bytes(c, answer::file_head(res, version, f->length, keep_alive), o);
    if (!head) co_await send_file(c, *f, o);
  } else if (auto* st = std::get_if<StreamBody>(&res.body)) {
    const bool chunked = version >= 11;
    co_await write_head_only(c, std::move(h), std::nullopt, chunked, keep_alive, o);
    if (head) co_return;
    ChunkWriter writer(c, chunked, o);
    // Watch the client while the body is produced: a stream that waits for its next piece must
    // not outlive a client that went away.
    c.stream.expires_never();
    const auto done = co_await async::first_of(st->produce(writer), answer::client_gone(c));
    if (!done.first) throw std::runtime_error("the client closed the connection during a streamed answer");
    if (!chunked) co_return;  // the close ends the body
    c.stream.expires_after(o.io_timeout);
    co_await asio::async_write(c.stream, bhttp::make_chunk_last(), asio::use_awaitable);
  }
}

}  // namespace morvel::http
