// One connection: read a request's head, route and run the application (which reads the body
// only when it asks for it), write the response, repeat while the connection is kept alive.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "async/blocking.hpp"
#include "async/timers.hpp"
#include "http/api_error.hpp"
#include "http/close_watch.hpp"
#include "http/compress.hpp"
#include "http/rejection.hpp"
#include "http/send_file.hpp"
#include "http/server_impl.hpp"
#include "http/trace.hpp"
#include "morvel_core/log.hpp"
#include "morvel_http1/head.hpp"
#include "morvel_http1/message.hpp"

namespace morvel::http {

namespace bhttp = boost::beast::http;
namespace log = morvel_core::log;

namespace {

constexpr std::string_view k_component = "morvel::http";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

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

using Parser = bhttp::request_parser<bhttp::string_body>;

class SessionBody final : public BodySource {
 public:
  SessionBody(Connection& c, beast::flat_buffer& buffer, Parser& parser, const ServerOptions& o)
      : c_(c), buffer_(buffer), parser_(parser), options_(o) {}

  asio::awaitable<std::string> read() override {
    if (!parser_.is_done()) {
      const auto length = parser_.content_length();
      if (length && *length > options_.body_limit) too_large();
      parser_.body_limit(options_.body_limit);
      if (http1::expects_continue(parser_.get().base())) {
        c_.stream.expires_after(options_.io_timeout);
        auto [ec, n] = co_await asio::async_write(c_.stream, asio::buffer(http1::k_continue), use_tuple);
        if (ec) unreadable(ec);
      }
      c_.stream.expires_after(options_.io_timeout);
      auto [ec, n] = co_await bhttp::async_read(c_.stream, buffer_, parser_, use_tuple);
      if (ec == bhttp::error::body_limit) too_large();
      if (ec) unreadable(ec);
    }
    co_return std::move(parser_.get().body());
  }

 private:
  [[noreturn]] static void too_large() {
    throw Rejection(413, "Failed to buffer the request body: length limit exceeded");
  }
  [[noreturn]] static void unreadable(const boost::system::error_code& ec) {
    throw Rejection(400, "Failed to buffer the request body: " + ec.message());
  }

  Connection& c_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  const ServerOptions& options_;
};

// Each write is one HTTP chunk, or for an HTTP/1.0 client (which knows no chunks) the bytes
// themselves, the body then ending when the connection closes.
class StreamWriter final : public BodyWriter {
 public:
  StreamWriter(Connection& c, bool chunked, const ServerOptions& o) : c_(c), chunked_(chunked), options_(o) {}
  asio::awaitable<void> write(std::string_view data) override {
    if (data.empty()) co_return;  // an empty chunk would end the body
    c_.stream.expires_after(options_.io_timeout);
    const auto bytes = asio::buffer(data.data(), data.size());
    if (chunked_) {
      co_await asio::async_write(c_.stream, bhttp::make_chunk(bytes), asio::use_awaitable);
    } else {
      co_await asio::async_write(c_.stream, bytes, asio::use_awaitable);
    }
  }

 private:
  Connection& c_;
  bool chunked_;
  const ServerOptions& options_;
};

Method method_of(bhttp::verb v) {
  switch (v) {
    case bhttp::verb::get: return Method::get;
    case bhttp::verb::head: return Method::head;
    case bhttp::verb::post: return Method::post;
    case bhttp::verb::put: return Method::put;
    case bhttp::verb::patch: return Method::patch;
    case bhttp::verb::delete_: return Method::delete_;
    case bhttp::verb::options: return Method::options;
    default: return Method::other;
  }
}

asio::awaitable<Response> call_app(const Handler& app, Request& req) {
  std::exception_ptr failure;
  std::optional<Response> server_error;
  try {
    co_return co_await app(req);
  } catch (const Rejection& r) {
    co_return text(r.status(), r.what());
  } catch (const ApiError& e) {
    if (e.status() < 500) co_return e.to_response();
    server_error = e.to_response();
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  // A connection torn down by a forced stop, or a client that went away (a handler's 500 over its
  // cancelled wait included), ends quietly: nobody reads the answer.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    std::rethrow_exception(failure);
  }
  if (server_error) co_return std::move(*server_error);
  co_return internal_error(failure).to_response();
}

std::string version_text(unsigned v) { return v == 10 ? "HTTP/1.0" : v == 11 ? "HTTP/1.1" : "HTTP/" + std::to_string(v / 10) + "." + std::to_string(v % 10); }

void trace_finished(const Request& req, bool debug, unsigned status, std::chrono::steady_clock::duration took) {
  if (!debug && status < 500) return;
  const std::string latency = latency_text(took);
  if (debug) {
    log::debug(k_component, "finished processing request",
               {{"method", req.method_text()}, {"uri", req.target()}, {"latency", latency}, {"status", status}});
  }
  if (status >= 500 && status <= 599) {
    const std::string reason(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
    log::error(k_component, "response failed",
               {{"method", req.method_text()},
                {"uri", req.target()},
                {"classification", fmt::format("Status code: {} {}", status, reason)},
                {"latency", latency}});
  }
}

bhttp::response_header<> head_of(const Response& res, unsigned version) {
  bhttp::response_header<> h;
  h.version(version);
  h.result(res.status);
  for (const auto& [name, value] : res.headers.fields()) h.insert(name, value);
  return h;
}

template <typename Body>
asio::awaitable<void> send_message(Connection& c, bhttp::response<Body>& m, const ServerOptions& o);

// The head of a file answer of `length` bytes as it goes on the wire.
std::string file_head(const Response& r, unsigned version, std::uint64_t length, bool keep_alive) {
  bhttp::response<bhttp::empty_body> m(head_of(r, version));
  m.content_length(length);
  m.keep_alive(keep_alive);
  std::ostringstream out;
  out << m.base();
  return std::move(out).str();
}

// Sends `bytes` whole: what the socket takes at once straight away, the rest by the timed write.
asio::awaitable<void> send_bytes(Connection& c, std::string_view bytes, const ServerOptions& o) {
  const SentAtOnce sent = send_at_once(c.stream.socket().native_handle(), bytes);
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

// Completes when the client closes its side (or sends anything, which a client waiting for a
// streamed answer does not do).
asio::awaitable<void> client_gone(Connection& c) {
  char byte = 0;
  auto [ec, n] = co_await c.stream.async_read_some(asio::buffer(&byte, 1), use_tuple);
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// Sends a whole message: as much as the socket takes at once straight away (a small answer goes
// out in one send, without arming the time-out or running a composed operation), the rest, if
// any, by the timed write, which waits for a client that reads slowly.
template <typename Body>
asio::awaitable<void> send_message(Connection& c, bhttp::response<Body>& m, const ServerOptions& o) {
  bhttp::response_serializer<Body> sr(m);
  boost::system::error_code ec;
  auto& socket = c.stream.socket();
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  while (!ec && !sr.is_done()) bhttp::write_some(socket, sr, ec);
  if (sr.is_done()) co_return;
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) throw boost::system::system_error(ec);
  c.stream.expires_after(o.io_timeout);
  co_await bhttp::async_write(c.stream, sr, asio::use_awaitable);
}

asio::awaitable<void> write_response(Connection& c, Response& res, bool head, unsigned version, bool keep_alive,
                                     const ServerOptions& o, Coding coding = Coding::identity) {
  c.answered = true;
  auto h = head_of(res, version);
  if (coding != Coding::identity) {
    // Compressed as it goes out: the length is known only at the end, so the body is chunked.
    co_await write_head_only(c, std::move(h), std::nullopt, true, keep_alive, o);
    if (head) co_return;
    StreamWriter writer(c, true, o);
    co_await write_compressed(writer, std::get<std::string>(res.body), coding);
    c.stream.expires_after(o.io_timeout);
    co_await asio::async_write(c.stream, bhttp::make_chunk_last(), asio::use_awaitable);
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
    co_await send_bytes(c, file_head(res, version, f->length, keep_alive), o);
    if (!head) co_await send_file(c, *f, o);
  } else if (auto* st = std::get_if<StreamBody>(&res.body)) {
    const bool chunked = version >= 11;
    co_await write_head_only(c, std::move(h), std::nullopt, chunked, keep_alive, o);
    if (head) co_return;
    StreamWriter writer(c, chunked, o);
    // Watch the client while the body is produced: a stream that waits for its next piece must
    // not outlive a client that went away.
    c.stream.expires_never();
    const auto done = co_await async::first_of(st->produce(writer), client_gone(c));
    if (!done.first) throw std::runtime_error("the client closed the connection during a streamed answer");
    if (!chunked) co_return;  // the close ends the body
    c.stream.expires_after(o.io_timeout);
    co_await asio::async_write(c.stream, bhttp::make_chunk_last(), asio::use_awaitable);
  }
}

// Closes after the response although the client may still be sending a body we did not read:
// stop sending, then read and drop what arrives for a moment, so that the close does not reset
// the connection before the client has read our answer. A client that keeps trickling bytes is
// cut off after one I/O time-out in all.
asio::awaitable<void> linger_close(Connection& c, const ServerOptions& o) {
  boost::system::error_code ec;
  c.stream.socket().shutdown(asio::socket_base::shutdown_send, ec);
  std::vector<char> sink(64 * 1024);
  std::size_t total = 0;
  const auto deadline = std::chrono::steady_clock::now() + o.io_timeout;
  while (!ec && total < 16 * 1024 * 1024) {
    c.stream.expires_at(std::min(std::chrono::steady_clock::now() + std::chrono::seconds(1), deadline));
    std::size_t n = 0;
    std::tie(ec, n) = co_await c.stream.async_read_some(asio::buffer(sink), use_tuple);
    total += n;
  }
}

// Answers a request that cannot be read on (the connection then closes); false when the client
// is gone already.
asio::awaitable<bool> refuse(Connection& c, unsigned status, const std::string& reason, const ServerOptions& o) {
  Response bad = text(status, "Bad request: " + reason);
  try {
    co_await write_response(c, bad, false, 11, false, o);
    co_return true;
  } catch (const std::exception&) {
    co_return false;
  }
}

// Reads the next request's head into `parser`. The connection may wait `idle_timeout` for its
// first byte; from then on the whole head must arrive within `head_timeout`, so a client that
// trickles a head byte by byte holds its connection no longer than that. A head already buffered
// (pipelined) is parsed without waiting.
asio::awaitable<boost::system::error_code> read_head(Connection& c, beast::flat_buffer& buffer, Parser& parser,
                                                     const ServerOptions& o) {
  constexpr std::size_t k_read_size = 8192;
  if (buffer.size() == 0) {
    if (c.peer_ended) co_return asio::error::eof;
    c.stream.expires_after(c.handed_off ? std::max(o.idle_timeout, o.handoff_idle_timeout) : o.idle_timeout);
    auto [ec, n] = co_await c.stream.async_read_some(buffer.prepare(k_read_size), use_tuple);
    if (ec) co_return ec;
    buffer.commit(n);
  }
  c.stream.expires_after(o.head_timeout);
  co_return co_await http1::read_head(c.stream, buffer, parser, k_read_size, c.peer_ended);
}

bool is_parse_error(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

}  // namespace

asio::awaitable<void> run_session(std::shared_ptr<Server::Impl> server, std::shared_ptr<Connection> c) {
  c->started = true;
  const ServerOptions& o = server->options;
  boost::system::error_code ec;
  // A connection over the Unix socket (the tailnet helper's), or one it handed over, has no peer
  // address: never local.
  std::optional<Peer> peer;
  if (const auto ep = c->stream.socket().remote_endpoint(ec); !ec) {
    if (const auto tcp = tcp_endpoint_of(ep)) {
      c->stream.socket().set_option(asio::ip::tcp::no_delay(true), ec);
      if (!c->handed_off) peer = Peer{tcp->address(), tcp->port()};
    }
  }

  beast::flat_buffer buffer;
  bool linger = false;
  while (!c->closing) {
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(o.header_limit));
    parser.body_limit(boost::none);  // checked when the handler reads the body

    c->idle = true;
    const auto read_ec = co_await read_head(*c, buffer, parser, o);
    c->idle = false;
    if (read_ec) {
      if (is_parse_error(read_ec)) {
        linger = co_await refuse(*c, static_cast<unsigned>(http1::bad_head_status(read_ec)), read_ec.message(), o);
      }
      break;
    }

    const auto& head = parser.get();
    // A Transfer-Encoding that does not end in chunked leaves the body's length unknown: reading
    // on would take that body for the next request.
    if (head.count(bhttp::field::transfer_encoding) > 0 && !parser.chunked()) {
      linger = co_await refuse(*c, 400, "unsupported transfer encoding", o);
      break;
    }
    // Two Host fields leave it open which site was asked for, and whether the caller is local.
    if (head.count(bhttp::field::host) > 1) {
      linger = co_await refuse(*c, 400, "more than one Host header", o);
      break;
    }
    Headers headers;
    for (const auto& field : head) headers.add(std::string(field.name_string()), std::string(field.value()));
    std::optional<Response> instead;
    if (c->handed_off && !c->handed_off->rewrite(headers, instead)) break;
    SessionBody body_source(*c, buffer, parser, o);
    Request req(method_of(head.method()), std::string(head.method_string()), std::string(head.target()),
                std::move(headers), peer, parser.is_done() ? nullptr : &body_source);
    if (c->handed_off && c->handed_off->attach) c->handed_off->attach(req);
    const unsigned version = head.version();
    const bool head_request = head.method() == bhttp::verb::head;

    const auto started = std::chrono::steady_clock::now();
    const bool debug = log::enabled(k_component, log::Level::debug);
    if (debug) {
      log::debug(k_component, "started processing request",
                 {{"method", req.method_text()}, {"uri", req.target()}, {"version", version_text(version)}});
    }
    const bool watch = parser.is_done() && !c->peer_ended && (head.method() == bhttp::verb::get || head_request);
    // (Not a conditional expression: GCC 12 destroys a co_await result inside one too early.)
    Response res;
    if (instead) {
      res = std::move(*instead);
    } else if (watch) {
      res = co_await answer_watched(c, buffer, version, call_app(server->app, req));
    } else {
      res = co_await call_app(server->app, req);
    }
    trace_finished(req, debug, res.status, std::chrono::steady_clock::now() - started);

    // A small announced body that nobody read is read and dropped after the answer, keeping the
    // connection; anything else unread closes it.
    const bool body_pending = !parser.is_done();
    const bool drain = http1::drainable(parser);
    // A streamed answer ends its connection (it was watched for the client's close meanwhile).
    const bool streamed = std::holds_alternative<StreamBody>(res.body);
    const bool keep_alive = head.keep_alive() && !c->closing && (!body_pending || drain) && !streamed;
    const Coding coding = choose_coding(res, req.header("Accept-Encoding"), version >= 11);
    co_await write_response(*c, res, head_request, version, keep_alive, o, coding);
    if (keep_alive && drain) {
      parser.body_limit(*parser.content_length());
      c->stream.expires_after(o.io_timeout);
      auto [drain_ec, drained] = co_await bhttp::async_read(c->stream, buffer, parser, use_tuple);
      if (drain_ec) break;
    }
    if (!keep_alive) {
      linger = body_pending;
      break;
    }
  }
  if (linger) co_await linger_close(*c, o);
  c->stream.socket().shutdown(asio::socket_base::shutdown_both, ec);
  c->stream.socket().close(ec);
}

}  // namespace morvel::http
