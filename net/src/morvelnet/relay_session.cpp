#include "morvelnet/relay_session.hpp"

#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <optional>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "morvelnet/handoff.hpp"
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
constexpr std::size_t k_answer_read = 16 * 1024;
constexpr std::uint64_t k_splice_from = 256 * 1024;  // bodies this long pass through a pipe
constexpr std::uint64_t k_drain_limit = 64 * 1024;
constexpr std::string_view k_down_text = "Tavernel isn't running on this computer right now.\n";
constexpr std::string_view k_slow_text = "Tavernel didn't answer in time.\n";
constexpr std::string_view k_continue = "HTTP/1.1 100 Continue\r\n\r\n";

using RequestParser = http::request_parser<http::buffer_body>;
using ResponseParser = http::response_parser<http::buffer_body>;

bool ignorable(const error_code& ec) { return ec == http::error::need_buffer; }

// Takes the serialized head of a message out of its serializer (which then goes on with the body).
template <bool isRequest>
void take_head(http::serializer<isRequest, http::buffer_body>& sr, std::string& out) {
  sr.split(true);
  error_code ec;
  while (!ec && !sr.is_header_done()) {
    std::size_t n = 0;
    sr.next(ec, [&](error_code&, const auto& buffers) {
      for (const auto b : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
    });
    sr.consume(n);
  }
}

// The period at which a connection's time limit is checked: the shortest limit of a request's
// steps (a connect's shorter limit re-arms the timer when set, which happens once per server
// connection).
std::chrono::milliseconds check_period(const RelayLimits& l) {
  return std::min({l.idle, l.head, l.body, l.answer, l.write, l.upstream_idle});
}

// A failure that shows the server never took the request: its connection had ended before it read
// anything (it closed an idle connection as the request went out).
bool never_received(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted;
}

asio::awaitable<Lookup> look_up_on_pool(Node* node, tcp::endpoint remote) { co_return node->look_up(remote); }

// The caller's identity. A lookup that may block (a call to the daemon) runs on the lookup threads.
asio::awaitable<Lookup> look_up(RelayShared& shared, const tcp::endpoint& remote) {
  if (shared.node.backend().quick_who_is()) co_return shared.node.look_up(remote);
  co_return co_await asio::co_spawn(shared.lookups, look_up_on_pool(&shared.node, remote), asio::use_awaitable);
}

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
  static constexpr bool k_plain = std::is_same_v<Stream, tcp::socket>;

 public:
  Session(Stream& caller, RelayShared& shared, tcp::endpoint remote, bool tls, std::optional<Lookup> known = {})
      : caller_(caller), sock_(beast::get_lowest_layer(caller)), shared_(shared), limits_(shared.limits),
        remote_(remote), tls_(tls), known_(std::move(known)),
        deadline_(sock_.get_executor(), check_period(shared.limits), [this](Step step) { expire(step); }) {}

  asio::awaitable<void> run() {
    for (;;) {
      RequestParser rp;
      rp.header_limit(k_head_limit);
      rp.body_limit(boost::none);
      if (!co_await read_head(rp)) co_return;
      if (co_await relay(rp) == After::close) {
        error_code ignored;
        sock_.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
      release_buffers();
    }
  }

 private:
  // The time limit of the step in progress has passed: the side it waits on is closed (which ends
  // the wait with an error), or, for a kept server connection unused too long, that connection.
  void expire(Step step) {
    error_code ignored;
    switch (step) {
      case Step::caller:
        sock_.close(ignored);
        break;
      case Step::upstream:
        up_.abort();
        break;
      case Step::upstream_idle:
        up_.abort();  // before the server would close it
        sock_.cancel(ignored);
        break;
      case Step::none:
        break;
    }
  }

  // Step 1: the next request's head. The connection may stay quiet for `idle` (its server
  // connection is dropped once that has been unused for `upstream_idle`); from the first byte on,
  // the whole head must come within `head`. False: the connection ends (an answer was sent when
  // the head was bad).
  asio::awaitable<bool> read_head(RequestParser& rp) {
    if (cbuf_.size() == 0 && !tls_pending()) {
      const auto quiet_since = Clock::now();
      bool ready = false;
      if (up_.stream) {
        // While the server connection is kept, a plain caller's next request is read at once into
        // a small buffer (no separate wait for it); over TLS the socket is only watched.
        const auto left = limits_.upstream_idle - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      quiet_since - up_.last_used);
        deadline_.set(Step::upstream_idle, std::max(left, std::chrono::milliseconds(1)));
        error_code ec;
        if constexpr (k_plain) {
          std::size_t n = 0;
          std::tie(ec, n) = co_await sock_.async_read_some(cbuf_.prepare(k_first_read), use_tuple);
          if (!ec) cbuf_.commit(n);
        } else {
          std::tie(ec) = co_await sock_.async_wait(tcp::socket::wait_read, use_tuple);
        }
        if (ec && !deadline_.expired()) co_return false;
        ready = !ec;
        if (ec) {
          up_.drop();
          release_buffers();
        }
      }
      if (!ready) {
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - quiet_since);
        if (spent >= limits_.idle) co_return false;
        deadline_.set(Step::caller, limits_.idle - spent);
        auto [ec] = co_await sock_.async_wait(tcp::socket::wait_read, use_tuple);
        if (ec) co_return false;
      }
    }
    deadline_.set(Step::caller, limits_.head);
    const error_code ec = co_await read_head_from(caller_, cbuf_, rp, k_first_read);
    if (ec) {
      if (deadline_.expired() || ec == http::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
          ec == asio::error::bad_descriptor || ec == asio::ssl::error::stream_truncated) {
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
  // Feeds `parser` from `buffer`, reading more from `stream` (`chunk` bytes at a time) until its
  // head is complete; the body's bytes stay in `buffer`. The caller sets the time limit.
  template <class S, class Parser>
  asio::awaitable<error_code> read_head_from(S& stream, beast::flat_buffer& buffer, Parser& parser, std::size_t chunk) {
    for (;;) {
      if (buffer.size() > 0) {
        error_code ec;
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (!ec && parser.is_header_done()) co_return ec;
        if (ec && ec != http::error::need_more) co_return ec;
        if (!ec && used > 0) continue;
      }
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(chunk), use_tuple);
      if (ec == asio::error::eof || (!ec && n == 0)) {
        if (!parser.got_some()) co_return http::error::end_of_stream;
        error_code eof;
        parser.put_eof(eof);
        co_return eof ? eof : http::error::partial_message;
      }
      if (ec) co_return ec;
      buffer.commit(n);
    }
  }

  // Writes all of `buffers` to a plain socket: at once when it takes them (no wait, no timer),
  // else waiting for room within `limit`.
  template <class Socket, class Buffers>
  asio::awaitable<error_code> write_plain(Socket& socket, const Buffers& buffers, Step step,
                                          std::chrono::milliseconds limit) {
    error_code ec;
    const std::size_t n = socket.write_some(buffers, ec);
    if (!ec && n == asio::buffer_size(buffers)) co_return ec;
    if (ec && ec != asio::error::would_block) co_return ec;
    beast::buffers_suffix<Buffers> rest(buffers);
    rest.consume(n);
    deadline_.set(step, limit);
    auto [wec, wn] = co_await asio::async_write(socket, rest, use_tuple);
    co_return wec;
  }
  template <class Buffers>
  asio::awaitable<error_code> to_caller(const Buffers& buffers) {
    if constexpr (k_plain) {
      co_return co_await write_plain(sock_, buffers, Step::caller, limits_.write);
    } else {
      deadline_.set(Step::caller, limits_.write);
      auto [ec, n] = co_await asio::async_write(caller_, buffers, use_tuple);
      co_return ec;
    }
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
      shared_.refusals.note("a request for another site's name", remote_.address().to_string(),
                            "Host " + std::string(head[http::field::host]));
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
      if (!up_.stream) {
        deadline_.set(Step::upstream, limits_.connect);
        if (!co_await up_.connect(shared_.upstream)) co_return Outcome::unreachable;
      }
      const bool retryable = up_.reused;
      ureq.body().data = nullptr;
      ureq.body().size = 0;
      ureq.body().more = has_body;
      http::request_serializer<http::buffer_body> sr{ureq};
      head_out_.clear();
      take_head(sr, head_out_);
      const error_code wec = co_await write_plain(*up_.stream, asio::buffer(head_out_), Step::upstream, limits_.write);
      if (wec) {
        up_.drop();
        if (retryable && never_received(wec)) continue;
        co_return Outcome::unreachable;
      }
      if (has_body) {
        // The server's first word: 100 (send the body) or its final answer without the body.
        const error_code first = co_await read_answer_head(answer, rp.get().method() == http::verb::head, true);
        if (first) {
          const bool slow = deadline_.expired();
          up_.drop();
          if (retryable && never_received(first)) continue;
          co_return slow ? Outcome::too_slow : Outcome::unreachable;
        }
        if (answer->get().result_int() != 100) {
          continue_refused_ = true;
          co_return Outcome::answered;
        }
        answer.reset();
        if (caller_expects) {
          const error_code cec = co_await to_caller(asio::buffer(k_continue));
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
        const bool slow = deadline_.expired();
        up_.drop();
        answer.reset();
        if (!has_body && retryable && never_received(ec)) continue;
        co_return slow ? Outcome::too_slow : Outcome::unreachable;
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
      deadline_.set(Step::upstream, limits_.write);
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
      deadline_.set(Step::upstream, limits_.answer);
      const error_code ec = co_await read_head_from(*up_.stream, up_.buffer, *answer, k_answer_read);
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

  // Step 4: the answer to the caller. Its head goes out with the body bytes that came with it in
  // one write (a head without them goes out alone at once: an event stream may stay quiet for a
  // long time); the rest passes on as it comes. Each wait for the server may take `answer`, each
  // for the caller `write`.
  asio::awaitable<After> relay_answer(RequestParser& rp, ResponseParser& answer, bool keep, bool body_left) {
    const auto version = rp.get().version();
    const bool is_head = rp.get().method() == http::verb::head;
    const unsigned code = answer.get().result_int();
    const bool has_answer_body = !is_head && code != 204 && code != 304;
    bool close = !keep;
    if (body_left && keep_after_drain(rp)) close = false;
    auto res = caller_response(answer, version, has_answer_body, close);
    http::response_serializer<http::buffer_body> ws{res};
    bool complete = false;
    if (!has_answer_body) {
      head_out_.clear();
      take_head(ws, head_out_);
      if (co_await to_caller(asio::buffer(head_out_))) {
        up_.drop();
        co_return After::close;
      }
      complete = answer.is_done();
    } else if (answer.content_length()) {
      if (!co_await pass_sized_body(ws, *answer.content_length())) {
        up_.drop();  // the caller left or stopped reading, or the server broke off
        co_return After::close;
      }
      complete = true;
    } else {
      if (!co_await pass_framed_body(answer, res, ws)) {
        up_.drop();
        co_return After::close;
      }
      complete = answer.is_done();
    }
    // A server that answered without taking the body expects it or the connection's end: ended.
    if (complete && answer.keep_alive() && !continue_refused_) {
      up_.reused = true;
      up_.last_used = Clock::now();
    } else {
      up_.drop();
    }
    continue_refused_ = false;
    if (!close && body_left && !co_await drain_body(rp)) close = true;
    co_return close ? After::close : After::next;
  }

  // A body of known length: its bytes pass on as they are. A long one to a plain caller goes
  // through a pipe, inside the kernel; otherwise through a piece of memory.
  asio::awaitable<bool> pass_sized_body(http::response_serializer<http::buffer_body>& ws, std::uint64_t length) {
    head_out_.clear();
    take_head(ws, head_out_);
    const std::size_t here = static_cast<std::size_t>(std::min<std::uint64_t>(up_.buffer.size(), length));
    std::optional<CallerWatch> watch;
    if (here < length) watch.emplace(sock_, up_);
    const std::array<asio::const_buffer, 2> first{asio::buffer(head_out_), asio::buffer(up_.buffer.data(), here)};
    if (co_await to_caller(first)) co_return false;
    up_.buffer.consume(here);
    std::uint64_t left = length - here;
    if constexpr (k_plain) {
      if (left >= k_splice_from && pipe_.open()) {
        const bool ok = co_await splice_body(*up_.stream, sock_, pipe_, left, deadline_, limits_.answer, limits_.write);
        pipe_.close();
        co_return ok;
      }
    }
    auto& piece = piece_for(left);
    while (left > 0) {
      deadline_.set(Step::upstream, limits_.answer);
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), left));
      auto [rec, n] = co_await up_.stream->async_read_some(asio::buffer(piece.data(), want), use_tuple);
      if (rec) co_return false;
      left -= n;
      if (co_await to_caller(asio::buffer(piece.data(), n))) co_return false;
    }
    co_return true;
  }

  // A chunked body (or one that ends with the server's connection): decoded piece by piece and
  // framed again for the caller, each piece passed on as soon as it arrived.
  asio::awaitable<bool> pass_framed_body(ResponseParser& answer, http::response<http::buffer_body>& res,
                                         http::response_serializer<http::buffer_body>& ws) {
    std::optional<CallerWatch> watch;
    watch.emplace(sock_, up_);
    auto& piece = piece_for(answer.content_length());
    // Beast reads no more than the buffer's free room (at least 512 bytes): a buffer shrunk while
    // the connection was idle would pass a long answer on 512 bytes at a time.
    up_.buffer.reserve(piece.size());
    for (bool first = true;; first = false) {
      std::size_t got = 0;
      if (!answer.is_done() && (!first || up_.buffer.size() > 0)) {
        answer.get().body().data = piece.data();
        answer.get().body().size = piece.size();
        deadline_.set(Step::upstream, limits_.answer);
        auto [rec, rn] = co_await http::async_read_some(*up_.stream, up_.buffer, answer, use_tuple);
        // Part of the answer went out already (or the caller left): all the caller can learn is
        // the connection's end.
        if (rec && !ignorable(rec)) co_return false;
        got = piece.size() - answer.get().body().size;
      }
      const bool last = answer.is_done();
      if (got == 0 && !last && !first) continue;
      res.body().data = got ? piece.data() : nullptr;
      res.body().size = got;
      res.body().more = !last;
      error_code wec;
      deadline_.set(Step::caller, limits_.write);
      if (first && got == 0 && !last) {
        std::tie(wec, std::ignore) = co_await http::async_write_header(caller_, ws, use_tuple);
      } else {
        std::tie(wec, std::ignore) = co_await http::async_write(caller_, ws, use_tuple);
      }
      // The caller left or stopped reading: the server sees its connection close.
      if (wec && !ignorable(wec)) co_return false;
      if (last) co_return true;
    }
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
    deadline_.set(Step::caller, limits_.body);
    const auto [ec, n] = co_await http::async_read_some(caller_, cbuf_, rp, use_tuple);
    co_return ec;
  }

  asio::awaitable<std::optional<Identity>> identity() {
    // Looked up once per connection (a connection's tailnet address and port stay one device);
    // a lookup that failed is tried again at the next request.
    if (!known_ || known_->failed) {
      // A lookup on the lookup threads runs under no time limit of the connection's.
      if (!shared_.node.backend().quick_who_is()) deadline_.clear();
      known_ = co_await look_up(shared_, remote_);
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
    deadline_.set(Step::caller, limits_.write);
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
  // Between requests a connection keeps only small buffers (the read-ahead of its next request and
  // of its server's answer); once its server connection was dropped, none.
  void release_buffers() {
    constexpr std::size_t small = 2 * k_answer_read;
    if (piece_.capacity() > 4096) std::vector<char>().swap(piece_);
    if (cbuf_.size() == 0 && (!up_.stream || cbuf_.capacity() > small)) cbuf_.shrink_to_fit();
    if (up_.buffer.size() == 0 && (!up_.stream || up_.buffer.capacity() > small)) up_.buffer.shrink_to_fit();
    head_out_.clear();
    if (!up_.stream || head_out_.capacity() > small) head_out_.shrink_to_fit();
  }

  // Bytes waiting inside the TLS layer count as readable: decrypted ones, and records that came
  // with the end of the handshake (or with the previous request) and still wait in the TLS
  // library's input. The socket itself won't become readable for those.
  bool tls_pending() {
    if constexpr (k_plain) {
      return false;
    } else {
      SSL* ssl = caller_.native_handle();
      return ::SSL_has_pending(ssl) == 1 || ::BIO_ctrl_pending(::SSL_get_rbio(ssl)) > 0;
    }
  }

  Stream& caller_;
  tcp::socket& sock_;
  RelayShared& shared_;
  const RelayLimits& limits_;
  tcp::endpoint remote_;
  bool tls_;
  beast::flat_buffer cbuf_;
  UpstreamConn up_;
  std::vector<char> piece_;
  std::string head_out_;  // a head as it goes out
  Pipe pipe_;
  std::optional<Lookup> known_;
  bool continue_refused_ = false;  // the server answered before taking the body
  bool caller_expects_ = false;    // the caller sent "Expect: 100-continue" with this request
  Deadline deadline_;  // last: its expiry acts on the members above
};

}  // namespace

namespace {

// Offers the connection to the server. True when it is the server's now (this returns once the
// server has ended it) or must be dropped; false: relay it.
asio::awaitable<bool> handed_off(tcp::socket& socket, RelayShared& shared, const tcp::endpoint& remote,
                                 const Lookup& known) {
  const auto record = handoff_record(shared.secret, remote.address(), shared.node.host_names().list(), known.identity);
  if (!record) co_return false;
  asio::local::stream_protocol::socket control(socket.get_executor());
  const auto how = co_await hand_off(socket, shared.handoff, *record, control);
  if (how == Handoff::refused) co_return false;
  if (how == Handoff::taken) {
    char byte = 0;
    for (;;) {
      auto [ec, n] = co_await control.async_read_some(asio::buffer(&byte, 1), use_tuple);
      if (ec) break;
    }
  }
  co_return true;
}

}  // namespace

asio::awaitable<void> serve_plain(tcp::socket socket, RelayShared& shared) {
  error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) co_return;
  socket.set_option(tcp::no_delay(true), ec);
  socket.non_blocking(true, ec);
  std::optional<Lookup> known;
  // Only what the server reads the same way is handed over: a relay that adds a path in front of
  // the caller's, or a lookup that failed (tried again at the next request), stays relayed.
  if (!shared.handoff.empty() && !shared.secret.empty() && shared.upstream.base_path.empty()) {
    known = co_await look_up(shared, remote);
    if (!known->failed && co_await handed_off(socket, shared, remote, *known)) co_return;
  }
  Session<tcp::socket> session(socket, shared, remote, false, std::move(known));
  co_await session.run();
}

asio::awaitable<void> serve_tls(tcp::socket socket, asio::ssl::context& tls, RelayShared& shared) {
  error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) co_return;
  socket.set_option(tcp::no_delay(true), ec);
  beast::ssl_stream<tcp::socket> stream(std::move(socket), tls);
  {
    auto& lowest = beast::get_lowest_layer(stream);
    Deadline handshake(lowest.get_executor(), shared.limits.handshake, [&lowest](Step) {
      error_code ignored;
      lowest.close(ignored);
    });
    handshake.set(Step::caller, shared.limits.handshake);
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (hec || handshake.expired()) co_return;
  }
  Session<beast::ssl_stream<tcp::socket>> session(stream, shared, remote, true);
  co_await session.run();
}

}  // namespace morvelnet
