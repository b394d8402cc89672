// The close watch (close_watch.hpp): started when a handler first waits, ended before the answer.

#include "http/close_watch.hpp"

#include <poll.h>
#include <sys/epoll.h>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/basic_stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/timers.hpp"
#include "http/server_impl.hpp"

namespace morvel::http {

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr auto k_forever = std::chrono::hours(24 * 365);
// How often a client that has ended its sending side is asked again whether it still reads: a
// client that half-closed and closes whole later is found gone within this and a round trip.
constexpr auto k_probe_again = std::chrono::milliseconds(200);

// Whether the socket has met a reset (or was closed whole by both sides).
bool reset(int fd) {
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

// Completes when the socket meets a reset (a write that the client's side refused), waiting on
// the socket for its error.
asio::awaitable<void> until_reset(Connection& c) {
  auto& socket = c.stream.socket();
  while (!reset(socket.native_handle())) {
    auto [ec] = co_await socket.async_wait(asio::socket_base::wait_error, use_tuple);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  }
}

// Completes when the client has ended its sending side (true) or reset the connection (false),
// without reading what it sent: waits on an epoll set of its own that watches the socket for its
// end alone (Asio's does not).
asio::awaitable<bool> until_sending_ends(Connection& c) {
  const int set = ::epoll_create1(EPOLL_CLOEXEC);
  if (set < 0) {
    co_await async::sleep_for(k_forever);  // nothing to wait on: the client gets its answer
    co_return true;
  }
  asio::posix::basic_stream_descriptor<ConnectionExecutor> watched(c.stream.get_executor(), set);
  epoll_event wanted{};
  wanted.events = EPOLLRDHUP;
  if (::epoll_ctl(set, EPOLL_CTL_ADD, c.stream.socket().native_handle(), &wanted) != 0) {
    co_await async::sleep_for(k_forever);
    co_return true;
  }
  for (;;) {
    epoll_event got{};
    if (::epoll_wait(set, &got, 1, 0) == 1) co_return (got.events & (EPOLLERR | EPOLLHUP)) == 0;
    auto [ec] = co_await watched.async_wait(asio::posix::descriptor_base::wait_read, use_tuple);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  }
}

// The client ended its sending side while its request is answered. That may be only a half-close
// (it has said all it will and still reads), so its end alone does not cancel anything. Whether it
// still reads can only be learnt by sending: a client that closed its socket whole answers new
// bytes with a reset, one that only half-closed reads them and waits for its answer. So the
// connection's writer sends it bytes it reads past: an HTTP/1.1 client an interim "100 Continue"
// (RFC 9110, 15.2) every k_probe_again for as long as the handler runs; an HTTP/1.0 client, which
// may be sent no interim answer, the start of its answer's status line, a byte at a time, only as
// far as every answer shares it (the version and a space: the status is not known yet). Those nine
// bytes are spread out, each pause twice the last, so that they last about 50 s: a client that
// closes whole later is found within as long again as it had waited. Once they are out nothing is
// left to ask with, and the work runs to its end (a conversion for a client that left costs time
// and fills the cache; a status sent before it is known would tell a failure as a success).
// Completes when the client is found gone.
asio::awaitable<void> watch_after_end(Connection& c, unsigned version) {
  // The answer may be ready already (the end was read just as the handler finished): no probe then.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
  std::chrono::milliseconds pause = k_probe_again;
  while (c.writer.ask(version)) {
    const auto found = co_await async::first_of(until_reset(c), async::sleep_for(pause));
    if (found.first) co_return;
    if (version < 11) pause *= 2;
  }
  co_await until_reset(c);
}

// Completes when the client leaves (a reset, or a whole close) while its request is being answered,
// or quietly when it is cancelled because the answer is ready (every watched request ends so).
// Bytes that arrive meanwhile (a pipelined request) are kept in `buffer` for the next turn; past
// 64 KiB of them the watch reads no more, and waits for the client's end without reading.
asio::awaitable<void> watch_close(Connection& c, beast::flat_buffer& buffer, unsigned version) {
  constexpr std::size_t k_keep = 64 * 1024;
  c.stream.expires_never();
  while (!c.peer_ended && buffer.size() < k_keep) {
    auto [ec, n] = co_await c.stream.async_read_some(buffer.prepare(8192), use_tuple);
    if (ec == asio::error::operation_aborted) co_return;
    buffer.commit(n);
    if (ec) {
      // Nothing more will arrive. Remembered, because the socket won't report its end a second
      // time once it has been read.
      c.peer_ended = true;
      if (ec != asio::error::eof) co_return;  // reset: the client is gone
    }
  }
  if (!c.peer_ended && !co_await until_sending_ends(c)) co_return;
  co_await watch_after_end(c, version);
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

// Completes when the watch has ended, also for a session that has been cancelled: the watch reads
// into the session's buffer and may still write its interim answer. The caller turns Asio's
// throw_if_cancelled off first: it holds for the coroutine's whole stack, and with it on, a
// cancelled session's `co_await` of this would throw before it waited.
asio::awaitable<void> watch_ended(Connection& c) {
  while (c.watch.running) {
    try {
      co_await c.watch.ended.wait();
    } catch (const boost::system::system_error&) {
      // Cancelled: the watch is still waited for.
    }
  }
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
    const bool throws_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await watch_ended(*c);
    co_await asio::this_coro::throw_if_cancelled(throws_if_cancelled);
  }
  if (failure) std::rethrow_exception(failure);
  if (w.client_left) throw std::runtime_error("the client closed the connection before its answer was ready");
  co_return std::move(*res);
}

}  // namespace morvel::http
