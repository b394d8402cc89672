#pragma once
// A counting semaphore with asynchronous, first-come first-served acquisition. A permit is an
// RAII value: dropping it gives the permit back (to the longest waiter when there is one).
// The permits outlive the Semaphore object safely.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "async/wake.hpp"

namespace morvel::async {

class Semaphore {
  struct Waiter {
    Wake wake;
    bool granted = false;
  };
  struct State {
    std::mutex mutex;
    std::size_t available = 0;
    std::deque<std::shared_ptr<Waiter>> waiters;
    void release();
  };

 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { reset(); }

    explicit operator bool() const { return state_ != nullptr; }
    void reset();

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits for a permit; waiters are served in the order they started waiting. Cancellable:
  // a cancelled waiter takes no permit.
  asio::awaitable<Permit> acquire();
  std::optional<Permit> try_acquire();
  std::size_t available() const;
  // How many acquire() calls are waiting for a permit now.
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace morvel::async
