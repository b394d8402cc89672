// Step 1 of a relayed request: its head from the caller (after a quiet wait between requests), and
// the server's answer heads.

#include <algorithm>

#include "morvel_http1/head.hpp"
#include "morvelnet/relay_connection.hpp"
#include "morvelnet/rewrite.hpp"

namespace morvelnet::relay {

// The connection may stay quiet for `idle` (its server connection is dropped once that has been
// unused for `upstream_idle`); from the first byte on, the whole head must come within `head`.
template <class Stream>
asio::awaitable<bool> Session<Stream>::read_head(RequestParser& rp) {
  if (cbuf_.size() == 0 && !tls_pending()) {
    const auto quiet_since = Clock::now();
    bool ready = false;
    if (up_.stream) {
      // While the server connection is kept, a plain caller's next request is read at once into
      // a small buffer (no separate wait for it); over TLS the socket is only watched.
      const auto left = limits_.upstream_idle -
                        std::chrono::duration_cast<std::chrono::milliseconds>(quiet_since - up_.last_used);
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
  const error_code ec = co_await http1::read_head(caller_, cbuf_, rp, k_first_read);
  if (ec) {
    if (deadline_.expired() || ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
        ec == asio::error::bad_descriptor || ec == asio::ssl::error::stream_truncated) {
      co_return false;
    }
    co_await send_text(11, http1::bad_head_status(ec), "Bad request: " + ec.message() + "\n", true);
    co_return false;
  }
  if (const auto problem = framing_problem(rp.get().base())) {
    co_await send_text(rp.get().version(), http::status::bad_request, "Bad request: " + *problem + "\n", true);
    co_return false;
  }
  co_return true;
}

template <class Stream>
asio::awaitable<error_code> Session<Stream>::read_answer_head(std::optional<ResponseParser>& answer, bool is_head,
                                                              bool want_continue) {
  for (;;) {
    answer.emplace();
    answer->header_limit(k_upstream_head_limit);
    answer->body_limit(boost::none);
    if (is_head) answer->skip(true);
    deadline_.set(Step::upstream, limits_.answer);
    const error_code ec = co_await http1::read_head(*up_.stream, up_.buffer, *answer, k_answer_read);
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

template asio::awaitable<bool> Session<tcp::socket>::read_head(RequestParser&);
template asio::awaitable<bool> Session<TlsStream>::read_head(RequestParser&);
template asio::awaitable<error_code> Session<tcp::socket>::read_answer_head(std::optional<ResponseParser>&, bool, bool);
template asio::awaitable<error_code> Session<TlsStream>::read_answer_head(std::optional<ResponseParser>&, bool, bool);

}  // namespace morvelnet::relay
