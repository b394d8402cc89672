#pragma once
// Timer helpers and a race of two operations that loses no result.

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvel::async {

namespace asio = boost::asio;

// Suspends the calling coroutine for `d` (cancellable).
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);
asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point t);

namespace detail {
template <typename T>
using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
asio::awaitable<std::optional<Value<T>>> as_optional(asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(op);
  }
}
}  // namespace detail

// What each side of a race produced. Both can be set: an operation may complete just as it is
// being cancelled, and its result is kept rather than lost.
template <typename A, typename B>
struct Race {
  std::optional<detail::Value<A>> first;
  std::optional<detail::Value<B>> second;
};

// Runs `a` and `b` concurrently; when one completes the other is cancelled and awaited. The
// operations must be cancellation-safe (a cancelled one consumes nothing), as this module's
// primitives are. An exception of the operation that finished first is rethrown; the other's
// exception (usually the cancellation) is dropped.
//
// Call it from a strand (every HTTP connection runs on one) or a single-threaded executor: both
// sides then start at once, in the caller's turn, and one side's completion never overlaps the
// other's use of its cancellation slot. (Spawning the sides elsewhere would let a side start
// after it was cancelled, which Asio 1.81's co_spawn answers with std::terminate.)
template <typename A, typename B>
asio::awaitable<Race<A, B>> first_of(asio::awaitable<A> a, asio::awaitable<B> b) {
  const auto ex = co_await asio::this_coro::executor;
  auto [order, ea, va, eb, vb] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::as_optional(std::move(a)), asio::deferred),
          asio::co_spawn(ex, detail::as_optional(std::move(b)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const std::exception_ptr winner_error = order[0] == 0 ? ea : eb;
  if (winner_error) std::rethrow_exception(winner_error);
  co_return Race<A, B>{ea ? std::nullopt : std::move(va), eb ? std::nullopt : std::move(vb)};
}

// The operation's result, or nullopt when `d` passed first (the operation is then cancelled).
template <typename T>
asio::awaitable<std::optional<detail::Value<T>>> with_timeout(asio::awaitable<T> op,
                                                              std::chrono::steady_clock::duration d) {
  auto r = co_await first_of(std::move(op), sleep_for(d));
  co_return std::move(r.first);
}

}  // namespace morvel::async
