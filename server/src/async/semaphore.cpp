/*
 * Passes a permit straight from the one who releases it to the longest waiter: the waiter is
 * marked granted and the count stays as it is, so a newcomer can't slip in between. The semaphore
 * and its permits share one State, whose mutex guards the count, the queue and the granted flags.
 */
#include "async/semaphore.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace morvel::async {

void Semaphore::State::release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex);
    if (waiters.empty()) {
      ++available;
      return;
    }
    next = std::move(waiters.front());
    waiters.pop_front();
    next->granted = true;
  }
  // Woken after the lock is let go; `next` keeps the waiter alive though it has left the queue.
  next->wake.notify();
}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Semaphore::Permit::reset() {
  // Emptying state_ first makes a second reset, or the destructor after a reset, do nothing.
  if (auto s = std::move(state_)) s->release();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>()) { state_->available = permits; }

asio::awaitable<Semaphore::Permit> Semaphore::acquire() {
  if (auto p = try_acquire()) co_return std::move(*p);
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(state_->mutex);
    // Looked at again because a permit may have come back since try_acquire let go of the lock;
    // queueing then would mean waiting beside a free permit.
    if (state_->available > 0 && state_->waiters.empty()) {
      --state_->available;
      co_return Permit(state_);
    }
    state_->waiters.push_back(waiter);
  }
  bool cancelled = false;
  try {
    co_await waiter->wake.wait();
  } catch (...) {
    cancelled = true;
  }
  if (cancelled) {
    bool granted = false;
    {
      std::lock_guard lock(state_->mutex);
      // Leaving the queue and being granted happen under one lock, so a waiter not granted is
      // still queued and has to be erased.
      granted = waiter->granted;
      if (!granted) std::erase(state_->waiters, waiter);
    }
    // A permit handed over just as the wait was cancelled goes on to the next waiter.
    if (granted) state_->release();
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return Permit(state_);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (state_->available == 0 || !state_->waiters.empty()) return std::nullopt;
  --state_->available;
  return Permit(state_);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace morvel::async
