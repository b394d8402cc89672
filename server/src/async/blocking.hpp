#pragma once
// The blocking pool: database, file, image, audio and tag work runs here, never on the threads
// that serve requests. `co_await blocking(fn)` runs fn on the pool and resumes the caller on its
// own executor with fn's result, or rethrows what fn threw.

#include <chrono>
#include <cstddef>
#include <memory>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvel::async {

namespace asio = boost::asio;

// The process-wide blocking pool, created at first use with `blocking_threads()` threads.
asio::thread_pool& blocking_pool();
std::size_t blocking_threads();

// Jobs of `blocking` that have not yet handed their result back and let go of the caller's
// executor. An io_context must outlive the jobs started from it: before destroying one, wait
// until this is 0 (`wait_blocking_idle`), or a late job would touch the destroyed context.
std::size_t blocking_in_flight();
// Waits (up to `limit`) until no job is in flight; false when the limit passed first.
bool wait_blocking_idle(std::chrono::milliseconds limit);

namespace detail {
void job_started();
void job_finished();

// Posts `job` to the pool; when it has run, resumes the awaiting coroutine on its executor.
template <typename Job>
asio::awaitable<void> run_on_pool(Job& job) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&job](auto handler) {
        using Handler = decltype(handler);
        struct Resume {
          explicit Resume(Handler h)
              : handler(std::move(h)), work(asio::make_work_guard(asio::get_associated_executor(handler))) {}
          Handler handler;
          decltype(asio::make_work_guard(asio::get_associated_executor(std::declval<Handler&>()))) work;
        };
        job_started();
        asio::post(blocking_pool(), [&job, resume = std::make_unique<Resume>(std::move(handler))]() mutable {
          job();
          {
            auto ex = resume->work.get_executor();
            asio::dispatch(ex, std::move(resume->handler));
            resume.reset();  // every reference to the caller's executor goes before the count drops
          }
          job_finished();
        });
      },
      asio::use_awaitable);
}
}  // namespace detail

template <typename F>
auto blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr failure;
  if constexpr (std::is_void_v<R>) {
    auto job = [&] {
      try {
        fn();
      } catch (...) {
        failure = std::current_exception();
      }
    };
    co_await detail::run_on_pool(job);
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<R> result;
    auto job = [&] {
      try {
        result.emplace(fn());
      } catch (...) {
        failure = std::current_exception();
      }
    };
    co_await detail::run_on_pool(job);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
  }
}

}  // namespace morvel::async
