#include "http/wire.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>

namespace morvel::http {
namespace wire {
namespace {

// What the socket takes of `bytes` at once, without waiting: how many went, and the error that
// stopped them (0 when the socket was only full).
struct SentAtOnce {
  std::size_t count = 0;
  int error = 0;
};
SentAtOnce send_at_once(int fd, std::string_view bytes) {
  SentAtOnce sent;
  while (sent.count < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent.count, bytes.size() - sent.count, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent.count += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) sent.error = errno;
      break;
    }
  }
  return sent;
}

}  // namespace
}  // namespace wire

bhttp::response_header<> head_of(const Response& res, unsigned version) {
  bhttp::response_header<> h;
  h.version(version);
  h.result(res.status);
  for (const auto& [name, value] : res.headers.fields()) h.insert(name, value);
  return h;
}

// Sends `bytes` whole: what the socket takes at once straight away, the rest by the timed write.
asio::awaitable<void> send_bytes(Connection& c, std::string_view bytes, const ServerOptions& o) {
  const wire::SentAtOnce sent = wire::send_at_once(c.stream.socket().native_handle(), bytes);
  if (sent.error != 0) {
    throw boost::system::system_error(sent.error, boost::system::system_category(), "sending an answer's head");
  }
  if (sent.count == bytes.size()) co_return;
  c.stream.expires_after(o.io_timeout);
  co_await asio::async_write(c.stream, asio::buffer(bytes.substr(sent.count)), asio::use_awaitable);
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
  c.stream.expires_after(o.io_timeout);
  co_await bhttp::async_write_header(c.stream, sr, asio::use_awaitable);
}

asio::awaitable<void> ChunkWriter::write(std::string_view data) {
  if (data.empty()) co_return;  // an empty chunk would end the body
  c_.stream.expires_after(options_.io_timeout);
  const auto bytes = asio::buffer(data.data(), data.size());
  if (chunked_) {
    co_await asio::async_write(c_.stream, bhttp::make_chunk(bytes), asio::use_awaitable);
  } else {
    co_await asio::async_write(c_.stream, bytes, asio::use_awaitable);
  }
}

}  // namespace morvel::http
