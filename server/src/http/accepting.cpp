// The accepting loops: the TCP and Unix listeners' (accept_loop) and the handoff socket's
// (handoff_loop), each on a strand of the server's executor, with the back-off that keeps them from
// spinning when descriptors run out.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/timers.hpp"
#include "http/server_impl.hpp"
#include "morvel_core/log.hpp"

namespace morvel::http {
// (A namespace of its own: in a batched build, the names of the other files of morvel::http meet.)
namespace accepting {
namespace {

constexpr std::string_view k_component = "morvel::http";
constexpr auto k_first_retry = std::chrono::milliseconds(50);
constexpr auto k_last_retry = std::chrono::seconds(1);

// The back-off of an accepting loop. Out of descriptors, the waiting connection stays queued and
// the listener stays ready: waiting longer after each failure (50 ms, doubling up to 1 s), rather
// than trying again at once, keeps the loop from spinning. One warning for a run of failures, and
// a note when accepting works again.
class Backoff {
 public:
  // Counts a failure and waits (less when the shutdown begins meanwhile).
  asio::awaitable<void> failed(Server::Impl& s, const std::string& error) {
    s.accept_failures.fetch_add(1, std::memory_order_relaxed);
    if (retry_ == std::chrono::milliseconds(0)) {
      morvel_core::log::warn(k_component, "accepting a connection failed; trying again shortly", {{"error", error}});
      retry_ = k_first_retry;
    } else {
      retry_ = std::min<std::chrono::milliseconds>(retry_ * 2, k_last_retry);
    }
    co_await async::first_of(async::sleep_for(retry_), s.stop_requested.wait());
  }
  void succeeded() {
    if (std::exchange(retry_, std::chrono::milliseconds(0)) != std::chrono::milliseconds(0)) {
      morvel_core::log::info(k_component, "accepting connections again");
    }
  }

 private:
  std::chrono::milliseconds retry_{0};
};

// One accepted connection, or nullopt after a failure that leaves the listener usable.
asio::awaitable<std::optional<AcceptedSocket>> accept_one(Server::Impl& s, Acceptor& acceptor, Backoff& backoff) {
  auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (!ec) {
    backoff.succeeded();
    co_return std::move(socket);
  }
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  co_await backoff.failed(s, ec.message());
  co_return std::nullopt;
}

// A slot of `slots`: at once when one is free, else once one is given back (saying so once while
// every one is taken, `said` telling whether it was); nullopt when the shutdown begins first.
asio::awaitable<std::optional<async::Semaphore::Permit>> free_slot(Server::Impl& s, async::Semaphore& slots, bool& said,
                                                                   std::string_view full, std::size_t limit) {
  if (auto slot = slots.try_acquire()) co_return std::move(*slot);
  if (!std::exchange(said, true)) morvel_core::log::warn(k_component, full, {{"limit", limit}});
  auto got = co_await async::first_of(slots.acquire(), s.stop_requested.wait());
  if (got.second) co_return std::nullopt;  // a slot granted meanwhile goes back with `got`
  co_return std::move(got.first);
}

}  // namespace
}  // namespace accepting

// Accepts from `l` until the shutdown begins (on its strand) and starts each connection on the loop
// whose turn it is (listener.hpp). What is queued is taken without waiting; the wait is Asio's, which
// re-arms the socket's watch each time, so it also sees a connection queued just before it began.
// A listener with a share of its own (the Unix socket) takes a slot of it before one of the
// server's.
//
// It accepts only while slots are free, but takes them only once it has a connection: a slot held
// while nobody connects would be one that a handed-over connection, which counts against the same
// share and cap, could never have. When a handover took the last slot meanwhile, the accepted
// connection waits for the next.
asio::awaitable<void> accept_loop(std::shared_ptr<Server::Impl> self, std::shared_ptr<Listening> l,
                                  async::Semaphore* share, std::size_t share_limit) {
  constexpr std::string_view share_full =
      "the tailnet helper holds all the connections it may; accepting its next when one closes";
  constexpr std::string_view server_full = "too many open connections; accepting again when one closes";
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  bool share_said = false;
  bool server_said = false;
  accepting::Backoff backoff;
  const auto share_slot = [&]() { return accepting::free_slot(*self, *share, share_said, share_full, share_limit); };
  const auto server_slot = [&]() {
    return accepting::free_slot(*self, self->slots, server_said, server_full, self->options.max_connections);
  };
  auto& acceptor = l->acceptor;
  const auto stopped = [&] { return self->stop_requested.is_set() || !acceptor.is_open(); };
  while (!stopped()) {
    // (Waited for and dropped: the slot is only known to be free.)
    if (share && share->available() == 0 && !co_await share_slot()) break;
    if (self->slots.available() == 0 && !co_await server_slot()) break;
    if (stopped()) break;
    Accepted got = accept_queued(acceptor);
    if (got.error == EAGAIN) {
      auto [ec] = co_await acceptor.async_wait(asio::socket_base::wait_read, use_tuple);
      // A wait that fails (other than by the close at shutdown) is a failure like an accept's.
      if (ec && ec != asio::error::operation_aborted) co_await backoff.failed(*self, ec.message());
      continue;
    }
    if (got.error != 0) {
      co_await backoff.failed(*self, std::strerror(got.error));
      continue;
    }
    backoff.succeeded();
    std::optional<async::Semaphore::Permit> shared;
    if (share && !(shared = co_await share_slot())) break;
    auto slot = co_await server_slot();
    if (!slot) break;
    share_said = false;
    server_said = false;
    self->start(std::move(got.fd), *l, std::move(*slot), std::move(shared));
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
}

// Takes the helper's connections to the handoff socket until the shutdown begins; each handover is
// read on its own, so one that is slow to come holds up no other.
asio::awaitable<void> handoff_loop(std::shared_ptr<Server::Impl> self) {
  accepting::Backoff backoff;
  while (!self->stop_requested.is_set()) {
    auto got =
        co_await async::first_of(accepting::accept_one(*self, self->handoff_acceptor, backoff), self->stop_requested.wait());
    if (got.first && *got.first) self->take_handoff(std::move(**got.first));
  }
}

}  // namespace morvel::http
