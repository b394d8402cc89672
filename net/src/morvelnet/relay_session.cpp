#include "morvelnet/relay_session.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <memory>
#include <chrono>
#include <optional>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "morvelnet/rewrite.hpp"

namespace morvelnet {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using error_code = boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr auto k_head_timeout = 120s;    // to receive a whole request head, also idle between requests
constexpr auto k_handshake_timeout = 15s;
constexpr auto k_connect_timeout = 5s;
constexpr std::uint32_t k_head_limit = 64 * 1024;
constexpr std::uint32_t k_upstream_head_limit = 1024 * 1024;
constexpr std::size_t k_piece = 64 * 1024;
constexpr std::string_view k_down_text = "Tavernel isn't running on this computer right now.\n";

struct UpstreamConn {
  std::optional<beast::tcp_stream> stream;
  beast::flat_buffer buffer;
  bool reused = false;

  void drop() {
    if (stream) {
      error_code ignored;
      stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream->close();
    }
    stream.reset();
    buffer.clear();
    reused = false;
  }

  // Closes the connection under a pending operation, which then ends with an error; the stream
  // object stays until drop().
  void abort() {
    if (!stream) return;
    error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream->socket().close(ignored);
  }
};

bool ignorable(const error_code& ec) { return ec == http::error::need_buffer; }

// Watches a caller's connection while an answer streams to it: when the caller closes it (or it
// fails), the upstream connection is closed at once, so a quiet event stream ends on the server
// too instead of at its next piece. Bytes from the caller (a pipelined request) end the watch.
class CallerWatch {
 public:
  CallerWatch(tcp::socket& caller, UpstreamConn& up) : active_(std::make_shared<bool>(true)) {
    caller.async_wait(tcp::socket::wait_read, [active = active_, &caller, &up](const error_code& ec) {
      if (!*active || ec == asio::error::operation_aborted) return;
      if (ec) {
        up.abort();  // a reset connection reports itself as an error of the wait
        return;
      }
      char c;
      const ssize_t n = ::recv(caller.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) return;
      up.abort();
    });
    caller_ = &caller;
  }
  ~CallerWatch() {
    *active_ = false;
    error_code ignored;
    caller_->cancel(ignored);
  }
  CallerWatch(const CallerWatch&) = delete;
  CallerWatch& operator=(const CallerWatch&) = delete;

 private:
  std::shared_ptr<bool> active_;
  tcp::socket* caller_ = nullptr;
};

asio::awaitable<bool> connect(UpstreamConn& up, const Upstream& where) {
  up.drop();
  up.stream.emplace(co_await asio::this_coro::executor);
  up.stream->expires_after(k_connect_timeout);
  auto [ec, ep] = co_await up.stream->async_connect(where.endpoints, use_tuple);
  if (ec) {
    up.stream.reset();
    co_return false;
  }
  up.stream->expires_never();
  // Beast reads as much as the buffer has room for: room for a whole piece keeps reads large.
  up.buffer.reserve(k_piece);
  error_code ignored;
  up.stream->socket().set_option(tcp::no_delay(true), ignored);
  co_return true;
}

asio::awaitable<std::optional<Identity>> who_is_on_pool(Node* node, tcp::endpoint remote) {
  co_return node->WhoIs(remote);
}

template <class Stream>
asio::awaitable<bool> send_text(Stream& caller, unsigned version, http::status status, std::string body,
                                bool close) {
  http::response<http::string_body> res{status, version < 11 ? 10u : 11u};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(!close);
  res.body() = std::move(body);
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(caller, res, use_tuple);
  co_return !ec;
}

// The caller's request head as it goes to the upstream.
http::request<http::buffer_body> upstream_request(const http::request_parser<http::buffer_body>& rp,
                                                  const RelayShared& shared, const tcp::endpoint& remote,
                                                  bool tls, std::optional<Identity> identity) {
  const auto& head = rp.get();
  http::request<http::buffer_body> out;
  out.method_string(head.method_string());
  out.target(join_target(shared.upstream.base_path, head.target()));
  out.version(11);
  for (const auto& f : head) out.insert(f.name_string(), f.value());
  strip_hop_by_hop(out.base());
  out.erase(http::field::content_length);
  out.erase(http::field::expect);  // the relay answers "100 Continue" itself
  if (rp.chunked()) {
    out.chunked(true);
  } else if (rp.content_length()) {
    out.content_length(*rp.content_length());
  }
  rewrite(out.base(), RewriteInput{remote.address(), tls, std::move(identity), shared.secret});
  return out;
}

// The upstream's answer head as it goes to the caller; sets close when the caller's connection must
// end after this answer.
http::response<http::buffer_body> caller_response(const http::response_parser<http::buffer_body>& up,
                                                  unsigned caller_version, bool has_body, bool& close) {
  const auto& head = up.get();
  http::response<http::buffer_body> out;
  out.result(head.result_int());
  out.reason(head.reason());
  out.version(caller_version < 11 ? 10 : 11);
  for (const auto& f : head) out.insert(f.name_string(), f.value());
  strip_hop_by_hop(out.base());
  if (has_body) {
    out.erase(http::field::content_length);
    if (up.content_length()) {
      out.content_length(*up.content_length());
    } else if (out.version() == 11) {
      out.chunked(true);
    } else {
      close = true;  // an HTTP/1.0 caller learns the end of the body from the connection's end
    }
  }
  out.keep_alive(!close);
  return out;
}

template <class Stream>
asio::awaitable<void> relay_requests(Stream& caller, RelayShared& shared, tcp::endpoint remote, bool tls) {
  auto& caller_tcp = beast::get_lowest_layer(caller);
  beast::flat_buffer cbuf;
  cbuf.reserve(16 * 1024);
  UpstreamConn up;
  std::vector<char> piece(k_piece);

  for (;;) {
    http::request_parser<http::buffer_body> rp;
    rp.header_limit(k_head_limit);
    rp.body_limit(boost::none);
    caller_tcp.expires_after(k_head_timeout);
    auto [ec, n] = co_await http::async_read_header(caller, cbuf, rp, use_tuple);
    if (ec) {
      if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
          ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
          ec == asio::ssl::error::stream_truncated) {
        co_return;
      }
      const auto status =
          ec == http::error::header_limit ? http::status::request_header_fields_too_large : http::status::bad_request;
      co_await send_text(caller, 11, status, "Bad request: " + ec.message() + "\n", true);
      co_return;
    }
    caller_tcp.expires_never();
    const auto& head = rp.get();
    if (const auto problem = framing_problem(head.base())) {
      co_await send_text(caller, head.version(), http::status::bad_request, "Bad request: " + *problem + "\n", true);
      co_return;
    }
    const bool caller_keep = head.keep_alive();
    const bool has_body = rp.chunked() || (rp.content_length() && *rp.content_length() > 0);
    const bool expect_continue = beast::iequals(head[http::field::expect], "100-continue");
    const bool is_head = head.method() == http::verb::head;

    // A lookup that may block (a call to the daemon) runs on the lookup threads.
    // (No co_await inside a conditional expression: GCC 12 destroys its result too early.)
    std::optional<Identity> identity;
    if (shared.node.backend().quick_who_is()) {
      identity = shared.node.WhoIs(remote);
    } else {
      identity = co_await asio::co_spawn(shared.lookups, who_is_on_pool(&shared.node, remote), asio::use_awaitable);
    }
    auto ureq = upstream_request(rp, shared, remote, tls, std::move(identity));

    // Head and body up, answer head back. A reused upstream connection may have been closed by the
    // server meanwhile: a request without a body then goes once more on a fresh connection.
    std::optional<http::response_parser<http::buffer_body>> uresp;
    bool body_read = !has_body;
    for (int attempt = 0; attempt < 2 && !uresp; ++attempt) {
      if (!up.stream && !co_await connect(up, shared.upstream)) break;
      const bool retryable = up.reused && !has_body;
      ureq.body().data = nullptr;
      ureq.body().size = 0;
      ureq.body().more = has_body;
      http::request_serializer<http::buffer_body> sr{ureq};
      auto [wec, wn] = co_await http::async_write_header(*up.stream, sr, use_tuple);
      if (wec) {
        up.drop();
        if (retryable) continue;
        break;
      }
      if (has_body) {
        if (expect_continue && head.version() >= 11) {
          static constexpr std::string_view k_continue = "HTTP/1.1 100 Continue\r\n\r\n";
          auto [cec, cn] = co_await asio::async_write(caller, asio::buffer(k_continue), use_tuple);
          if (cec) {
            up.drop();
            co_return;
          }
        }
        bool upstream_failed = false;
        while (!upstream_failed) {
          rp.get().body().data = piece.data();
          rp.get().body().size = piece.size();
          auto [rec, rn] = co_await http::async_read_some(caller, cbuf, rp, use_tuple);
          if (rec && !ignorable(rec)) {
            up.drop();  // the caller broke off its upload: the upstream must not see half a request
            co_return;
          }
          const std::size_t got = piece.size() - rp.get().body().size;
          const bool last = rp.is_done();
          if (got == 0 && !last) continue;
          ureq.body().data = got ? piece.data() : nullptr;
          ureq.body().size = got;
          ureq.body().more = !last;
          auto [w2, w2n] = co_await http::async_write(*up.stream, sr, use_tuple);
          if (w2 && !ignorable(w2)) upstream_failed = true;
          if (last) break;
        }
        body_read = rp.is_done();
        if (upstream_failed) {
          up.drop();
          break;
        }
      }
      bool answered = false;
      for (;;) {
        uresp.emplace();
        uresp->header_limit(k_upstream_head_limit);
        uresp->body_limit(boost::none);
        if (is_head) uresp->skip(true);
        auto [hec, hn] = co_await http::async_read_header(*up.stream, up.buffer, *uresp, use_tuple);
        if (hec) break;
        const unsigned code = uresp->get().result_int();
        if (code >= 100 && code < 200 && code != 101) continue;  // interim answers are not passed on
        answered = code != 101;
        break;
      }
      if (!answered) {
        uresp.reset();
        up.drop();
        if (retryable) continue;
        break;
      }
    }

    if (!uresp) {
      const bool close = !caller_keep || !body_read;
      if (!co_await send_text(caller, head.version(), http::status::bad_gateway, std::string(k_down_text), close) ||
          close) {
        co_return;
      }
      continue;
    }

    const unsigned code = uresp->get().result_int();
    const bool has_answer_body = !is_head && code != 204 && code != 304;
    bool close = !caller_keep || !body_read;
    auto res = caller_response(*uresp, head.version(), has_answer_body, close);
    http::response_serializer<http::buffer_body> ws{res};
    if (!has_answer_body) {
      auto [hw, hwn] = co_await http::async_write_header(caller, ws, use_tuple);
      if (hw) {
        up.drop();
        co_return;
      }
    } else {
      // Each piece goes to the caller as soon as it arrived: event streams and long answers flow.
      // Body bytes that came with the head go out with it in one write; a head without them goes
      // out alone at once (an event stream may stay quiet for a long time).
      const bool known_small = up.buffer.size() > 0 && uresp->content_length() && *uresp->content_length() <= k_piece;
      std::optional<CallerWatch> watch;
      if (!known_small) watch.emplace(caller_tcp.socket(), up);
      for (bool first = true;; first = false) {
        std::size_t got = 0;
        if (!uresp->is_done() && (!first || up.buffer.size() > 0)) {
          uresp->get().body().data = piece.data();
          uresp->get().body().size = piece.size();
          auto [rec, rn] = co_await http::async_read_some(*up.stream, up.buffer, *uresp, use_tuple);
          if (rec && !ignorable(rec)) {
            // Part of the answer went out already (or the caller left): all the caller can learn is
            // the connection's end.
            up.drop();
            co_return;
          }
          got = piece.size() - uresp->get().body().size;
        }
        const bool last = uresp->is_done();
        if (got == 0 && !last && !first) continue;
        res.body().data = got ? piece.data() : nullptr;
        res.body().size = got;
        res.body().more = !last;
        error_code wec;
        if (first && got == 0 && !last) {
          std::tie(wec, std::ignore) = co_await http::async_write_header(caller, ws, use_tuple);
        } else {
          std::tie(wec, std::ignore) = co_await http::async_write(caller, ws, use_tuple);
        }
        if (wec && !ignorable(wec)) {
          up.drop();  // the caller left: the upstream sees its connection close
          co_return;
        }
        if (last) break;
      }
    }
    if (uresp->is_done() && uresp->keep_alive()) {
      up.reused = true;
    } else {
      up.drop();
    }
    if (close) {
      error_code ignored;
      caller_tcp.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> serve_plain(tcp::socket socket, RelayShared& shared) {
  error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) co_return;
  socket.set_option(tcp::no_delay(true), ec);
  beast::tcp_stream stream(std::move(socket));
  co_await relay_requests(stream, shared, remote, false);
}

asio::awaitable<void> serve_tls(tcp::socket socket, asio::ssl::context& tls, RelayShared& shared) {
  error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) co_return;
  socket.set_option(tcp::no_delay(true), ec);
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), tls);
  beast::get_lowest_layer(stream).expires_after(k_handshake_timeout);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (hec) co_return;
  beast::get_lowest_layer(stream).expires_never();
  co_await relay_requests(stream, shared, remote, true);
}

}  // namespace morvelnet
