/*
 * Each wait registers its own Wake, held weakly so an abandoned wait just expires; the set that
 * flips the flag takes the list and notifies outside the lock.
 */
#include "async/flag.hpp"

#include <boost/asio/this_coro.hpp>

namespace morvel::async {

bool Flag::set() {
  std::vector<std::weak_ptr<Wake>> waiters;
  {
    std::lock_guard lock(mutex_);
    if (set_.exchange(true, std::memory_order_acq_rel)) return false;
    waiters.swap(waiters_);
  }
  for (const auto& w : waiters) {
    if (auto wake = w.lock()) wake->notify();
  }
  return true;
}

asio::awaitable<void> Flag::wait() {
  if (is_set()) co_return;
  auto wake = std::make_shared<Wake>();
  {
    std::lock_guard lock(mutex_);
    // Checked again under the mutex: a set since the first check has already emptied the list, so
    // a Wake added now would never be notified.
    if (is_set()) co_return;
    std::erase_if(waiters_, [](const auto& w) { return w.expired(); });
    waiters_.push_back(wake);
  }
  co_await wake->wait();
}

}  // namespace morvel::async
