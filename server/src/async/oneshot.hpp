/*
 * Sender and receiver share one OneShotState, whose mutex guards all its fields. The sender stores
 * a value or just marks itself gone, then notifies the Wake if the receiver has made one. The
 * receiver looks at the state under the lock and waits only when neither has happened yet.
 */
#pragma once
// A one-shot channel: one value from a sender (any thread, never waits) to one asynchronous
// receiver. The receiver gets nullopt when the sender was dropped without sending; sending
// reports false when the receiver is gone.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/wake.hpp"

namespace morvel::async {

namespace detail {
template <typename T>
struct OneShotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::shared_ptr<Wake> wake;

  // Needs the lock held and returns with it released. The local copy keeps the Wake alive once the
  // lock is gone, and the woken receiver doesn't run into a mutex still held here.
  void wake_receiver_locked(std::unique_lock<std::mutex>& lock) {
    auto w = wake;
    lock.unlock();
    if (w) w->notify();
  }
};
}  // namespace detail

template <typename T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      // The old channel is ended first, so its receiver gets nullopt instead of waiting on.
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneShotSender() { drop(); }

  bool send(T value) {
    if (!state_) return false;
    // Emptying state_ spends the sender: a second send returns false and the destructor's drop
    // does nothing.
    auto s = std::move(state_);
    std::unique_lock lock(s->mutex);
    s->sender_gone = true;
    if (s->receiver_gone) return false;
    s->value.emplace(std::move(value));
    s->wake_receiver_locked(lock);
    return true;
  }

 private:
  void drop() {
    if (!state_) return;
    auto s = std::move(state_);
    std::unique_lock lock(s->mutex);
    s->sender_gone = true;
    s->wake_receiver_locked(lock);
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  ~OneShotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
  }

  // The value, or nullopt when the sender went away without sending. Cancellable.
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      std::shared_ptr<Wake> wake;
      {
        std::lock_guard lock(state_->mutex);
        // Looked at before sender_gone, because a successful send sets both. Once the value is
        // taken, a further receive falls through to nullopt.
        if (state_->value) {
          std::optional<T> out = std::move(state_->value);
          state_->value.reset();
          co_return out;
        }
        if (state_->sender_gone) co_return std::nullopt;
        // Made under the same lock as the checks above, so a sender arriving later is sure to see
        // it.
        if (!state_->wake) state_->wake = std::make_shared<Wake>();
        wake = state_->wake;
      }
      co_await wake->wait();
    }
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace morvel::async
