// The close watch (close_watch.hpp): started when a handler first waits, ended before the answer.

#include "http/close_watch.hpp"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/timers.hpp"
#include "http/server_impl.hpp"

namespace morvel::http {

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The client ended its sending side while its request is answered. That may be only a half-close
// (it has said all it will and still reads), so its end alone does not cancel anything. Whether it
// still reads can only be learnt by sending: an interim "100 Continue", which an HTTP/1.1 client
// reads past (RFC 9110, 15.2), draws a reset at once from a client that closed its socket whole,
// while one that only half-closed reads it and waits for the answer. An HTTP/1.0 client may not
// be sent interim answers: it gets its answer either way. Completes when the client is found gone.
asio::awaitable<void> watch_after_end(Connection& c, unsigned version) {
  constexpr auto k_forever = std::chrono::hours(24 * 365);
  // The answer may be ready already (the end was read just as the handler finished): no probe then.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
  if (version < 11) co_await async::sleep_for(k_forever);
  const int fd = c.stream.socket().native_handle();
  static constexpr std::string_view k_probe = "HTTP/1.1 100 Continue\r\n\r\n";
  // No answer has begun (the session answers only once this watch has ended). Sent only into an
  // empty send queue, where the few bytes go whole: behind the tail of an earlier answer part of
  // them could, and the client then just gets its answer.
  // Only before the connection's first answer, so that the interim answer comes first: between
  // pipelined answers a client that closed whole is left to the failed write of its next answer.
  int queued = 0;
  if (c.answered || ::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued != 0) co_await async::sleep_for(k_forever);
  const ssize_t sent = ::send(fd, k_probe.data(), k_probe.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent != static_cast<ssize_t>(k_probe.size())) co_return;
  // A reset comes back within a round trip; a client that is still there after a few seconds stays.
  for (int i = 0; i < 60; ++i) {
    co_await async::sleep_for(std::chrono::milliseconds(50));
    pollfd p{fd, 0, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0) co_return;
  }
  co_await async::sleep_for(k_forever);
}

// Completes when the client leaves (a reset, or a whole close) while its request is being answered,
// or quietly when it is cancelled because the answer is ready (every watched request ends so).
// Bytes that arrive meanwhile (a
// pipelined request) are kept in `buffer` for the next turn; past 64 KiB of them the watch only
// waits to be cancelled.
asio::awaitable<void> watch_close(Connection& c, beast::flat_buffer& buffer, unsigned version) {
  constexpr std::size_t k_keep = 64 * 1024;
  c.stream.expires_never();
  while (buffer.size() < k_keep) {
    auto [ec, n] = co_await c.stream.async_read_some(buffer.prepare(8192), use_tuple);
    if (ec == asio::error::operation_aborted) co_return;
    buffer.commit(n);
    if (ec) {
      // Nothing more will arrive. Remembered, because the socket won't report its end a second
      // time once it has been read.
      c.peer_ended = true;
      if (ec == asio::error::eof) co_await watch_after_end(c, version);
      co_return;
    }
  }
  co_await async::sleep_for(std::chrono::hours(24 * 365));
}

void start_watch(const std::shared_ptr<Connection>& c, beast::flat_buffer& buffer, unsigned version) {
  c->watch.running = true;
  asio::co_spawn(c->stream.get_executor(), watch_close(*c, buffer, version),
                 asio::bind_cancellation_slot(c->watch.stop.slot(), [c](std::exception_ptr) {
                   CloseWatch& w = c->watch;
                   w.running = false;
                   if (w.answering) {
                     // The client left while its answer was being made: the handler is cancelled.
                     w.client_left = true;
                     c->cancel.emit(asio::cancellation_type::terminal);
                   }
                   w.ended.notify();
                 }));
}

// Completes when the watch has ended, even for a session that is being cancelled: the watch reads
// into the session's buffer and may still write its interim answer.
asio::awaitable<void> watch_ended(Connection& c) {
  co_await asio::this_coro::throw_if_cancelled(false);
  while (c.watch.running) {
    try {
      co_await c.watch.ended.wait();
    } catch (const boost::system::system_error&) {
      // Cancelled: the watch is still waited for.
    }
  }
  co_await asio::this_coro::throw_if_cancelled(true);
}

}  // namespace

asio::awaitable<Response> answer_watched(std::shared_ptr<Connection> c, beast::flat_buffer& buffer, unsigned version,
                                         asio::awaitable<Response> answer) {
  CloseWatch& w = c->watch;
  const std::uint64_t turn = ++w.turn;
  w.answering = true;
  w.client_left = false;
  // Runs once the handler lets the strand go; by then a handler that answered at once is done.
  asio::post(c->stream.get_executor(), [c, &buffer, version, turn] {
    if (c->watch.answering && c->watch.turn == turn) start_watch(c, buffer, version);
  });
  std::optional<Response> res;
  std::exception_ptr failure;
  try {
    res.emplace(co_await std::move(answer));
  } catch (...) {
    failure = std::current_exception();
  }
  w.answering = false;
  if (w.running) {
    w.stop.emit(asio::cancellation_type::terminal);
    co_await watch_ended(*c);
  }
  if (failure) std::rethrow_exception(failure);
  if (w.client_left) throw std::runtime_error("the client closed the connection before its answer was ready");
  co_return std::move(*res);
}

}  // namespace morvel::http
