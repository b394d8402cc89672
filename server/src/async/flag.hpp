#pragma once
// A flag that is set once (false -> true, never back) and that coroutines can wait for, such as
// the server's shutdown flag. Safe to use from any thread.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/wake.hpp"

namespace morvel::async {

class Flag {
 public:
  Flag() = default;
  Flag(const Flag&) = delete;
  Flag& operator=(const Flag&) = delete;

  // Sets the flag; true only for the call that changed it.
  bool set();
  bool is_set() const { return set_.load(std::memory_order_acquire); }
  // Completes once the flag is set (at once when it already is). Cancellable.
  asio::awaitable<void> wait();

 private:
  std::atomic<bool> set_{false};
  std::mutex mutex_;
  std::vector<std::weak_ptr<Wake>> waiters_;
};

}  // namespace morvel::async
