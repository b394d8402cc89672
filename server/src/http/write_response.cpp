#include "http/write_response.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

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

// A head as it goes on the wire, with a length when it has one.
std::string head_text(bhttp::response_header<>&& h, std::optional<std::uint64_t> length, bool keep_alive) {
  bhttp::response<bhttp::empty_body> m(std::move(h));
  if (length) m.content_length(*length);
  m.keep_alive(keep_alive);
  std::ostringstream out;
  out << m.base();
  return std::move(out).str();
}

// Whether the client has ended its sending side (or reset the connection), as far as its socket
// tells now: without waiting, and without taking a byte it sent from whoever reads next.
bool sending_ended(Connection& c) {
  if (c.peer_ended) return true;
  char byte = 0;
  const ssize_t n = ::recv(c.stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) c.peer_ended = true;
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Completes when the client ends its sending side (true: it may still read) or resets the
// connection or sends anything, which a client waiting for a streamed answer does not do (false).
asio::awaitable<bool> client_gone(Connection& c) {
  char byte = 0;
  auto [ec, n] = co_await c.stream.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  co_return n == 0 && ec == asio::error::eof;
}

// Produces a streamed body, watching the client meanwhile: a stream that waits for its next piece
// must not outlive a client that went away. One whose client ends its sending side ends then, whole
// (with its last chunk, or for HTTP/1.0 by the close), unless that end cut one of its writes short.
asio::awaitable<void> send_stream(Connection& c, const StreamBody& st, bool chunked, const ServerOptions& o) {
  ChunkWriter writer(c, chunked, o);
  c.stream.expires_never();
  const auto done = co_await async::first_of(st.produce(writer), client_gone(c));
  if (!done.first) {
    if (!done.second || !*done.second || writer.cut_short()) {
      throw std::runtime_error("the client closed the connection during a streamed answer");
    }
    c.peer_ended = true;
    if (chunked) {
      // As far as the socket takes it at once: a client that closed whole takes nothing more.
      boost::system::error_code ignored;
      (void)c.writer.send_now("0\r\n\r\n", false, ignored);
    }
    co_return;
  }
  if (!chunked) co_return;  // the close ends the body
  co_await asio::async_write(c.writer.timed(o), bhttp::make_chunk_last(), asio::use_awaitable);
}

}  // namespace
}  // namespace answer

asio::awaitable<void> write_response(Connection& c, Response& res, bool head, unsigned version, bool keep_alive,
                                     const ServerOptions& o, Coding coding) {
  // The close watch's last question goes out whole before the answer.
  if (c.writer.owes_question()) co_await c.writer.finish_question(o);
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
    // The head leaves in the same segment as the file's first bytes.
    const std::string text = answer::head_text(std::move(h), f->length, keep_alive);
    co_await send_file_answer(c, text, head ? nullptr : f, o);
  } else if (auto* st = std::get_if<StreamBody>(&res.body)) {
    // A client that has ended its sending side already can't be watched for its leaving while the
    // stream waits (its end is read): the stream is refused before its head, which would tell it the
    // answer had begun well.
    if (!head && answer::sending_ended(c)) {
      throw std::runtime_error("the client ended its sending before its streamed answer began");
    }
    const bool chunked = version >= 11;
    co_await write_head_only(c, std::move(h), std::nullopt, chunked, keep_alive, o);
    if (head) co_return;
    co_await answer::send_stream(c, *st, chunked, o);
  }
}

}  // namespace morvel::http
