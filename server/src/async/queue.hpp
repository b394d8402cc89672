#pragma once
// An unbounded FIFO queue: any number of senders on any thread (sending never waits), receivers
// that wait asynchronously. Closing it lets receivers drain what is left, then get nullopt.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/wake.hpp"

namespace morvel::async {

template <typename T>
class Queue {
 public:
  Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // False only when the queue was closed (the value is dropped).
  bool send(T value) {
    std::shared_ptr<Wake> wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      items_.push_back(std::move(value));
      if (!waiters_.empty()) {
        wake = std::move(waiters_.front());
        waiters_.pop_front();
      }
    }
    if (wake) wake->notify();
    return true;
  }

  // The oldest value, waiting for one; nullopt once the queue is closed and empty.
  asio::awaitable<std::optional<T>> receive() {
    std::shared_ptr<Wake> wake;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          std::optional<T> out(std::move(items_.front()));
          items_.pop_front();
          pass_on_locked(wake);
          co_return out;
        }
        if (closed_) co_return std::nullopt;
        if (!wake) wake = std::make_shared<Wake>();
        std::erase(waiters_, wake);
        waiters_.push_back(wake);
      }
      try {
        co_await wake->wait();
      } catch (...) {
        forget(wake);
        throw;
      }
    }
  }

  std::optional<T> try_receive() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    return out;
  }

  void close() {
    std::deque<std::shared_ptr<Wake>> waiters;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      waiters.swap(waiters_);
    }
    for (const auto& w : waiters) w->notify();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  // How many receive() calls are waiting for a value now.
  std::size_t receivers_waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

 private:
  // A receiver that was woken but found another receiver faster must not swallow the wake-up
  // meant for a value still queued: hand it to the next waiter.
  void pass_on_locked(const std::shared_ptr<Wake>& self) {
    if (self) std::erase(waiters_, self);
    if (!items_.empty() && !waiters_.empty()) {
      waiters_.front()->notify();
      waiters_.pop_front();
    }
  }

  void forget(const std::shared_ptr<Wake>& wake) {
    std::lock_guard lock(mutex_);
    pass_on_locked(wake);
  }

  mutable std::mutex mutex_;
  std::deque<T> items_;
  std::deque<std::shared_ptr<Wake>> waiters_;
  bool closed_ = false;
};

}  // namespace morvel::async
