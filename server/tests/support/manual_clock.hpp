#pragma once
// A clock for the tag writer that moves only when a test says so, and tells the test when the
// writer has gone to sleep (so a request and a clock move never race).

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "async/wake.hpp"
#include "writer/writer.hpp"

namespace morvel_test {

class ManualClock final : public morvel::writer::Clock {
 public:
  time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  boost::asio::awaitable<void> sleep_until(time_point t) override {
    auto wake = std::make_shared<morvel::async::Wake>();
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (now_ >= t) {
          if (wake_ == wake) forget_locked();
          co_return;
        }
        wake_ = wake;
        sleeping_until_ = t;
      }
      try {
        co_await wake->wait();
      } catch (...) {
        std::lock_guard lock(mutex_);
        if (wake_ == wake) forget_locked();
        throw;
      }
    }
  }

  void advance(std::chrono::steady_clock::duration d) {
    std::shared_ptr<morvel::async::Wake> wake;
    {
      std::lock_guard lock(mutex_);
      now_ += d;
      wake = wake_;
    }
    if (wake) wake->notify();
  }

  // Waits (real time, up to 10 s) until the writer sleeps until `now() + d`; false when it never did.
  bool wait_sleeping_for(std::chrono::steady_clock::duration d) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (sleeping_until_ && *sleeping_until_ == now_ + d) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  void forget_locked() {
    wake_.reset();
    sleeping_until_.reset();
  }

  mutable std::mutex mutex_;
  time_point now_ = std::chrono::steady_clock::now();
  std::shared_ptr<morvel::async::Wake> wake_;
  std::optional<time_point> sleeping_until_;
};

}  // namespace morvel_test
