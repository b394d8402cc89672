/*
 * Suspends a coroutine on a steady timer kept in its own frame; a duration is first turned into a
 * deadline.
 */
#include "async/timers.hpp"

namespace morvel::async {

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  co_await sleep_until(std::chrono::steady_clock::now() + d);
}

}  // namespace morvel::async
