#pragma once
// A value behind its own lock that remembers when a holder failed while holding it.
//
// An error thrown as a std::exception is an error result: the value is left consistent (every
// change inside is exception-safe or rolled back by RAII) and the error passes to the caller. Any
// other exception means the holder broke off in an unknown state: the lock is then poisoned, and
// every later use fails with "<name> lock poisoned" (the database's "db mutex poisoned").

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace morvel::state {

class PoisonedLock : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <class T, class Mutex = std::mutex>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(std::string poison_message, Args&&... args)
      : message_(std::move(poison_message)), value_(std::forward<Args>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs f(value) holding the lock exclusively and returns what it returns.
  template <class F>
  decltype(auto) with(F&& f) {
    std::unique_lock lock(mutex_);
    return run(std::forward<F>(f), value_);
  }

  // Runs f(const value) holding the lock shared (a reader-writer lock) or exclusively (a mutex).
  template <class F>
  decltype(auto) read(F&& f) const {
    if constexpr (std::is_same_v<Mutex, std::shared_mutex>) {
      std::shared_lock lock(mutex_);
      return run(std::forward<F>(f), std::as_const(value_));
    } else {
      std::unique_lock lock(mutex_);
      return run(std::forward<F>(f), std::as_const(value_));
    }
  }

  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
  const std::string& poison_message() const noexcept { return message_; }

 private:
  template <class F, class V>
  decltype(auto) run(F&& f, V& value) const {
    if (poisoned()) throw PoisonedLock(message_);
    try {
      return std::forward<F>(f)(value);
    } catch (const std::exception&) {
      throw;
    } catch (...) {
      poisoned_.store(true, std::memory_order_release);
      throw;
    }
  }

  std::string message_;
  mutable Mutex mutex_;
  mutable std::atomic<bool> poisoned_{false};
  T value_;
};

template <class T>
using RwGuarded = Guarded<T, std::shared_mutex>;

}  // namespace morvel::state
