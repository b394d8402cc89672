#include "morvelnet/relay_session.hpp"

#include <openssl/ssl.h>

#include <chrono>
#include <optional>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "morvelnet/relay_io.hpp"
#include "morvelnet/rewrite.hpp"

namespace morvelnet {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::uint32_t k_head_limit = 64 * 1024;
constexpr std::uint32_t k_upstream_head_limit = 1024 * 1024;
constexpr std::size_t k_piece = 64 * 1024;
constexpr std::size_t k_first_read = 2048;
constexpr std::uint64_t k_drain_limit = 64 * 1024;
constexpr std::string_view k_down_text = "Tavernel isn't running on this computer right now.\n";
constexpr std::string_view k_slow_text = "Tavernel didn't answer in time.\n";
constexpr std::string_view k_continue = "HTTP/1.1 100 Continue\r\n\r\n";

using RequestParser = http::request_parser<http::buffer_body>;
using ResponseParser = http::response_parser<http::buffer_body>;

bool ignorable(const error_code& ec) { return ec == http::error::need_buffer; }

// A failure that shows the server never took the request: its connection had ended before it read
// anything (it closed an idle connection as the request went out).
bool never_received(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted;
}

asio::awaitable<Lookup> look_up_on_pool(Node* node, tcp::endpoint remote) { co_return node->LookUp(remote); }

// The caller's request head as it goes to the upstream. A request with a body asks the server to
// accept it first, so that a server which refuses it, or whose connection had ended, gets nothing
// of it (and the request can go again on a fresh connection).
http::request<http::buffer_body> upstream_request(const RequestParser& rp, const RelayShared& shared,
                                                  const tcp::endpoint& remote, bool tls,
                                                  std::optional<Identity> identity, bool has_body) {
  const auto& head = rp.get();
  http::request<http::buffer_body> out;
  out.method_string(head.method_string());
  out.target(join_target(shared.upstream.base_path, head.target()));
  out.version(11);
  for (const auto& f : head) out.insert(f.name_string(), f.value());
  strip_hop_by_hop(out.base());
  out.erase(http::field::content_length);
  out.erase(http::field::expect);
  if (rp.chunked()) {
    out.chunked(true);
  } else if (rp.content_length()) {
    out.content_length(*rp.content_length());
  }
  if (has_body) out.set(http::field::expect, "100-continue");
  rewrite(out.base(), RewriteInput{remote.address(), tls, std::move(identity), shared.secret});
  return out;
}

// The upstream's answer head as it goes to the caller; sets close when the caller's connection must
// end after this answer.
http::response<http::buffer_body> caller_response(const ResponseParser& up, unsigned caller_version, bool has_body,
                                                  bool& close) {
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

// How one relayed request went, for the caller's connection.
enum class After { next, close };

template <class Stream>
class Session {
 public:
  Session(Stream& caller, RelayShared& shared, tcp::endpoint remote, bool tls)
      : caller_(caller), tcp_(beast::get_lowest_layer(caller)), shared_(shared), limits_(shared.limits),
        remote_(remote), tls_(tls) {}

  asio::awaitable<void> run() {
    for (;;) {
      RequestParser rp;
      rp.header_limit(k_head_limit);
      rp.body_limit(boost::none);
      if (!co_await read_head(rp)) co_return;
      if (co_await relay(rp) == After::close) {
        error_code ignored;
        tcp_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
      release_buffers();
    }
  }

 private:
  // Step 1: the next request's head. The connection may stay quiet for `idle` (its server
  // connection is dropped once that has been unused for `upstream_idle`); from the first byte on,
  // the whole head must come within `head`. False: the connection ends (an answer was sent when
  // the head was bad).
  asio::awaitable<bool> read_head(RequestParser& rp) {
    if (cbuf_.size() == 0 && !tls_pending()) {
      const auto quiet_since = Clock::now();
      Waited w = Waited::timed_out;
      if (up_.stream) {
        const auto left = limits_.upstream_idle - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      quiet_since - up_.last_used);
        w = co_await readable_within(tcp_.socket(), std::max(left, std::chrono::milliseconds(1)));
        if (w == Waited::timed_out) up_.drop();  // before the server would drop it
      }
      if (w == Waited::timed_out) {
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - quiet_since);
        if (spent >= limits_.idle) co_return false;
        w = co_await readable_within(tcp_.socket(), limits_.idle - spent);
      }
      if (w != Waited::readable) co_return false;
      tcp_.expires_after(limits_.head);
      auto [ec, n] = co_await caller_.async_read_some(cbuf_.prepare(k_first_read), use_tuple);
      if (ec) co_return false;
      cbuf_.commit(n);
    }
    tcp_.expires_after(limits_.head);
    auto [ec, n] = co_await http::async_read_header(caller_, cbuf_, rp, use_tuple);
    if (ec) {
      if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
          ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
          ec == asio::ssl::error::stream_truncated) {
        co_return false;
      }
      const auto status =
          ec == http::error::header_limit ? http::status::request_header_fields_too_large : http::status::bad_request;
      co_await send_text(11, status, "Bad request: " + ec.message() + "\n", true);
      co_return false;
    }
    if (const auto problem = framing_problem(rp.get().base())) {
      co_await send_text(rp.get().version(), http::status::bad_request, "Bad request: " + *problem + "\n", true);
      co_return false;
    }
    co_return true;
  }

  // Relays one request whose head has been read.
  asio::awaitable<After> relay(RequestParser& rp) {
    const auto& head = rp.get();
    const bool keep = head.keep_alive();
    const bool has_body = rp.chunked() || (rp.content_length() && *rp.content_length() > 0);
    caller_expects_ = head.version() >= 11 && beast::iequals(head[http::field::expect], "100-continue");
    // A page of another site whose name was made to point at this node sends that name: refused
    // here, before the server or the caller's identity is involved.
    if (!shared_.node.host_names().accepts(head[http::field::host])) {
      const bool close = !keep || (has_body && !co_await drain_body(rp));
      co_await send(head.version(), http::status::misdirected_request, "application/json",
                    R"({"error":{"code":"wrong_host","message":"This isn't Tavernel's address: open Tavernel at )"
                    R"(its own name on your tailnet."}})",
                    close);
      co_return close ? After::close : After::next;
    }
    auto ureq = upstream_request(rp, shared_, remote_, tls_, co_await identity(), has_body);

    std::optional<ResponseParser> answer;
    const Outcome sent = co_await exchange(rp, ureq, has_body, answer);
    if (sent == Outcome::caller_gone) co_return After::close;
    if (!answer) {
      const bool close = !keep || !rp.is_done();
      const bool slow = sent == Outcome::too_slow;
      if (!co_await send_text(head.version(), slow ? http::status::gateway_timeout : http::status::bad_gateway,
                              std::string(slow ? k_slow_text : k_down_text), close) ||
          close) {
        co_return After::close;
      }
      co_return After::next;
    }
    // A body the server refused to take is still on the caller's connection: a small one is read
    // and dropped after the answer, anything else ends the connection.
    const bool body_left = !rp.is_done();
    co_return co_await relay_answer(rp, *answer, keep && !body_left, body_left);
  }

  enum class Outcome { answered, unreachable, too_slow, caller_gone };

  // Steps 2 and 3: a server connection (a kept one when still fit, else a new one), the head, and
  // the body once the server asked for it; `answer` gets the server's final answer head. A request
  // that the server never received goes once more on a fresh connection, whatever its method.
  asio::awaitable<Outcome> exchange(RequestParser& rp, http::request<http::buffer_body>& ureq, bool has_body,
                                    std::optional<ResponseParser>& answer) {
    const bool caller_expects = caller_expects_;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!up_.fit_for_reuse(limits_.upstream_idle)) up_.drop();
      if (!up_.stream && !co_await up_.connect(shared_.upstream, limits_.connect)) co_return Outcome::unreachable;
      const bool retryable = up_.reused;
      ureq.body().data = nullptr;
      ureq.body().size = 0;
      ureq.body().more = has_body;
      http::request_serializer<http::buffer_body> sr{ureq};
      up_.stream->expires_after(limits_.write);
      auto [wec, wn] = co_await http::async_write_header(*up_.stream, sr, use_tuple);
      if (wec) {
        up_.drop();
        if (retryable && never_received(wec)) continue;
        co_return Outcome::unreachable;
      }
      if (has_body) {
        // The server's first word: 100 (send the body) or its final answer without the body.
        const error_code first = co_await read_answer_head(answer, rp.get().method() == http::verb::head, true);
        if (first) {
          up_.drop();
          if (retryable && never_received(first)) continue;
          co_return first == beast::error::timeout ? Outcome::too_slow : Outcome::unreachable;
        }
        if (answer->get().result_int() != 100) {
          continue_refused_ = true;
          co_return Outcome::answered;
        }
        answer.reset();
        if (caller_expects) {
          tcp_.expires_after(limits_.write);
          auto [cec, cn] = co_await asio::async_write(caller_, asio::buffer(k_continue), use_tuple);
          if (cec) {
            up_.drop();
            co_return Outcome::caller_gone;
          }
        }
        const Outcome body = co_await forward_body(rp, ureq, sr);
        if (body != Outcome::answered) co_return body;
      }
      const error_code ec = co_await read_answer_head(answer, rp.get().method() == http::verb::head, false);
      if (ec) {
        up_.drop();
        answer.reset();
        if (!has_body && retryable && never_received(ec)) continue;
        co_return ec == beast::error::timeout ? Outcome::too_slow : Outcome::unreachable;
      }
      co_return Outcome::answered;
    }
    co_return Outcome::unreachable;
  }

  // Step 3: the caller's body to the server, piece by piece; each read from the caller may take
  // `body`, each write to the server `write`.
  asio::awaitable<Outcome> forward_body(RequestParser& rp, http::request<http::buffer_body>& ureq,
                                        http::request_serializer<http::buffer_body>& sr) {
    auto& piece = piece_for(rp.content_length());
    while (!rp.is_done()) {
      const auto rec = co_await read_piece(rp, piece);
      if (rec && !ignorable(rec)) {
        up_.drop();  // the caller broke off (or stalled): the server must not see half a request
        co_return Outcome::caller_gone;
      }
      const std::size_t got = piece.size() - rp.get().body().size;
      const bool last = rp.is_done();
      if (got == 0 && !last) continue;
      ureq.body().data = got ? piece.data() : nullptr;
      ureq.body().size = got;
      ureq.body().more = !last;
      up_.stream->expires_after(limits_.write);
      auto [wec, wn] = co_await http::async_write(*up_.stream, sr, use_tuple);
      if (wec && !ignorable(wec)) {
        up_.drop();
        co_return Outcome::unreachable;
      }
    }
    co_return Outcome::answered;
  }

  // The server's next answer head other than an interim one (a 100 counts when `want_continue`: a
  // body waits for it), within `answer`.
  asio::awaitable<error_code> read_answer_head(std::optional<ResponseParser>& answer, bool is_head,
                                               bool want_continue) {
    for (;;) {
      answer.emplace();
      answer->header_limit(k_upstream_head_limit);
      answer->body_limit(boost::none);
      if (is_head) answer->skip(true);
      up_.stream->expires_after(limits_.answer);
      auto [ec, n] = co_await http::async_read_header(*up_.stream, up_.buffer, *answer, use_tuple);
      if (ec) {
        answer.reset();
        co_return ec;
      }
      const unsigned code = answer->get().result_int();
      if (code == 101) {  // no protocol switches through the relay
        answer.reset();
        co_return http::error::bad_status;
      }
      if (code == 100 && want_continue) co_return error_code{};
      if (code >= 100 && code < 200) continue;
      co_return error_code{};
    }
  }

  // Step 4: the answer to the caller, each piece passed on as soon as it arrived (event streams and
  // long answers flow); each read from the server may take `answer`, each write to the caller
  // `write`.
  asio::awaitable<After> relay_answer(RequestParser& rp, ResponseParser& answer, bool keep, bool body_left) {
    const auto version = rp.get().version();
    const bool is_head = rp.get().method() == http::verb::head;
    const unsigned code = answer.get().result_int();
    const bool has_answer_body = !is_head && code != 204 && code != 304;
    bool close = !keep;
    if (body_left && keep_after_drain(rp)) close = false;
    auto res = caller_response(answer, version, has_answer_body, close);
    http::response_serializer<http::buffer_body> ws{res};
    if (!has_answer_body) {
      tcp_.expires_after(limits_.write);
      auto [hw, hwn] = co_await http::async_write_header(caller_, ws, use_tuple);
      if (hw) {
        up_.drop();
        co_return After::close;
      }
    } else {
      // Body bytes that came with the head go out with it in one write; a head without them goes
      // out alone at once (an event stream may stay quiet for a long time).
      const bool known_small =
          up_.buffer.size() > 0 && answer.content_length() && *answer.content_length() <= k_piece;
      std::optional<CallerWatch> watch;
      if (!known_small) watch.emplace(tcp_.socket(), up_);
      auto& piece = piece_for(answer.content_length());
      // Beast reads no more than the buffer's free room (at least 512 bytes): a buffer shrunk while
      // the connection was idle would pass a long answer on 512 bytes at a time.
      up_.buffer.reserve(piece.size());
      for (bool first = true;; first = false) {
        std::size_t got = 0;
        if (!answer.is_done() && (!first || up_.buffer.size() > 0)) {
          answer.get().body().data = piece.data();
          answer.get().body().size = piece.size();
          up_.stream->expires_after(limits_.answer);
          auto [rec, rn] = co_await http::async_read_some(*up_.stream, up_.buffer, answer, use_tuple);
          if (rec && !ignorable(rec)) {
            // Part of the answer went out already (or the caller left): all the caller can learn is
            // the connection's end.
            up_.drop();
            co_return After::close;
          }
          got = piece.size() - answer.get().body().size;
        }
        const bool last = answer.is_done();
        if (got == 0 && !last && !first) continue;
        res.body().data = got ? piece.data() : nullptr;
        res.body().size = got;
        res.body().more = !last;
        error_code wec;
        tcp_.expires_after(limits_.write);
        if (first && got == 0 && !last) {
          std::tie(wec, std::ignore) = co_await http::async_write_header(caller_, ws, use_tuple);
        } else {
          std::tie(wec, std::ignore) = co_await http::async_write(caller_, ws, use_tuple);
        }
        if (wec && !ignorable(wec)) {
          up_.drop();  // the caller left or stopped reading: the server sees its connection close
          co_return After::close;
        }
        if (last) break;
      }
    }
    // A server that answered without taking the body expects it or the connection's end: ended.
    if (answer.is_done() && answer.keep_alive() && !continue_refused_) {
      up_.reused = true;
      up_.last_used = Clock::now();
    } else {
      up_.drop();
    }
    continue_refused_ = false;
    if (!close && body_left && !co_await drain_body(rp)) close = true;
    co_return close ? After::close : After::next;
  }

  // Whether the caller's unread body is small enough to read and drop. A caller that asked to be
  // told before sending it may never send it after a refusal: its connection ends instead.
  bool keep_after_drain(const RequestParser& rp) const {
    return !caller_expects_ && rp.content_length() && *rp.content_length() <= k_drain_limit &&
           rp.get().keep_alive();
  }

  // Reads and drops a small body the server didn't take; false when it is too big or can't be read.
  asio::awaitable<bool> drain_body(RequestParser& rp) {
    if (!keep_after_drain(rp)) co_return false;
    auto& piece = piece_for(rp.content_length());
    while (!rp.is_done()) {
      const auto ec = co_await read_piece(rp, piece);
      if (ec && !ignorable(ec)) co_return false;
    }
    co_return true;
  }

  // Reads the next piece of the caller's body into `piece`, within the body's time limit.
  asio::awaitable<error_code> read_piece(RequestParser& rp, std::vector<char>& piece) {
    cbuf_.reserve(piece.size());  // read whole pieces, not 512 bytes at a time
    rp.get().body().data = piece.data();
    rp.get().body().size = piece.size();
    tcp_.expires_after(limits_.body);
    const auto [ec, n] = co_await http::async_read_some(caller_, cbuf_, rp, use_tuple);
    co_return ec;
  }

  asio::awaitable<std::optional<Identity>> identity() {
    // Looked up once per connection (a connection's tailnet address and port stay one device);
    // a lookup that failed is tried again at the next request.
    if (!known_ || known_->failed) {
      // A lookup that may block (a call to the daemon) runs on the lookup threads.
      // (No co_await inside a conditional expression: GCC 12 destroys its result too early.)
      if (shared_.node.backend().quick_who_is()) {
        known_ = shared_.node.LookUp(remote_);
      } else {
        known_ = co_await asio::co_spawn(shared_.lookups, look_up_on_pool(&shared_.node, remote_), asio::use_awaitable);
      }
    }
    co_return known_->identity;
  }

  asio::awaitable<bool> send(unsigned version, http::status status, std::string_view type, std::string body,
                             bool close) {
    http::response<http::string_body> res{status, version < 11 ? 10u : 11u};
    res.set(http::field::content_type, type);
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(!close);
    res.body() = std::move(body);
    res.prepare_payload();
    tcp_.expires_after(limits_.write);
    auto [ec, n] = co_await http::async_write(caller_, res, use_tuple);
    co_return !ec;
  }
  asio::awaitable<bool> send_text(unsigned version, http::status status, std::string body, bool close) {
    co_return co_await send(version, status, "text/plain; charset=utf-8", std::move(body), close);
  }

  // A buffer for body pieces, as big as a piece or the known length, whichever is smaller.
  std::vector<char>& piece_for(const boost::optional<std::uint64_t>& length) {
    const std::size_t want = length && *length > 0 && *length < k_piece ? static_cast<std::size_t>(*length) : k_piece;
    if (piece_.size() < want) piece_.resize(want);
    return piece_;
  }
  // An idle connection keeps no buffers.
  void release_buffers() {
    if (piece_.capacity() > 4096) std::vector<char>().swap(piece_);
    if (cbuf_.size() == 0) cbuf_.shrink_to_fit();
    if (up_.buffer.size() == 0) up_.buffer.shrink_to_fit();
  }

  // Bytes waiting inside the TLS layer count as readable: decrypted ones, and records that came
  // with the end of the handshake (or with the previous request) and still wait in the TLS
  // library's input. The socket itself won't become readable for those.
  bool tls_pending() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      return false;
    } else {
      SSL* ssl = caller_.native_handle();
      return ::SSL_has_pending(ssl) == 1 || ::BIO_ctrl_pending(::SSL_get_rbio(ssl)) > 0;
    }
  }

  Stream& caller_;
  beast::tcp_stream& tcp_;
  RelayShared& shared_;
  const RelayLimits& limits_;
  tcp::endpoint remote_;
  bool tls_;
  beast::flat_buffer cbuf_;
  UpstreamConn up_;
  std::vector<char> piece_;
  std::optional<Lookup> known_;
  bool continue_refused_ = false;  // the server answered before taking the body
  bool caller_expects_ = false;    // the caller sent "Expect: 100-continue" with this request
};

}  // namespace

asio::awaitable<void> serve_plain(tcp::socket socket, RelayShared& shared) {
  error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) co_return;
  socket.set_option(tcp::no_delay(true), ec);
  beast::tcp_stream stream(std::move(socket));
  Session<beast::tcp_stream> session(stream, shared, remote, false);
  co_await session.run();
}

asio::awaitable<void> serve_tls(tcp::socket socket, asio::ssl::context& tls, RelayShared& shared) {
  error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) co_return;
  socket.set_option(tcp::no_delay(true), ec);
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), tls);
  beast::get_lowest_layer(stream).expires_after(shared.limits.handshake);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (hec) co_return;
  Session<beast::ssl_stream<beast::tcp_stream>> session(stream, shared, remote, true);
  co_await session.run();
}

}  // namespace morvelnet
