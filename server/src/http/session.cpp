// One connection: read a request's head, route and run the application (which reads the body
// only when it asks for it), write the response, repeat while the connection is kept alive.

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "http/app_call.hpp"
#include "http/body_reader.hpp"
#include "http/close_watch.hpp"
#include "http/compress.hpp"
#include "http/server_impl.hpp"
#include "http/target.hpp"
#include "http/trace.hpp"
#include "http/write_response.hpp"
#include "morvel_core/log.hpp"
#include "morvel_http1/head.hpp"
#include "morvel_http1/message.hpp"

namespace morvel::http {

namespace bhttp = boost::beast::http;
namespace log = morvel_core::log;

namespace {

constexpr std::string_view k_component = "morvel::http";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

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
asio::awaitable<boost::system::error_code> read_head(Connection& c, beast::flat_buffer& buffer, RequestParser& parser,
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
    RequestParser parser;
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
    // An HTTP/1.1 request says which site it asks for.
    if (head.version() >= 11 && head.count(bhttp::field::host) == 0) {
      linger = co_await refuse(*c, 400, "no Host header", o);
      break;
    }
    // A target in absolute form names the site itself, in place of the Host field.
    auto target = origin_form(head.target());
    if (!target) {
      linger = co_await refuse(*c, 400, "bad request target", o);
      break;
    }
    // Two Range fields ask for no one set of ranges: the answer is the whole file, as for a set
    // that can't be read.
    const bool ranges_unclear = head.count(bhttp::field::range) > 1;
    Headers headers;
    for (const auto& field : head) {
      if (ranges_unclear && field.name() == bhttp::field::range) continue;
      if (target->authority && field.name() == bhttp::field::host) continue;
      headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    if (target->authority) headers.add("Host", std::move(*target->authority));
    std::optional<Response> instead;
    if (c->handed_off && !c->handed_off->rewrite(headers, instead)) break;
    BodyReader body_source(*c, buffer, parser, o);
    Request req(method_of(head.method()), std::string(head.method_string()), std::move(target->target),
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
    // (A client whose end was read already is watched too: it may have half-closed and still read, or
    // closed whole.)
    const bool watch = parser.is_done() && (head.method() == bhttp::verb::get || head_request);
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
