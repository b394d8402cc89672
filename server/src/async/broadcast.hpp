#pragma once
// A bounded broadcast channel: every receiver sees every value sent after it subscribed, in
// order. The channel keeps the latest `capacity` values; a receiver that falls further behind
// loses the oldest ones and is told so once, at its next receive, with the number it missed.
// Sending never waits and never fails because of a slow receiver; values sent while nobody
// subscribes are dropped.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/wake.hpp"

namespace morvel::async {

struct Lagged {
  std::uint64_t missed = 0;
};
struct Closed {};

template <typename T>
class Broadcast {
  struct Slot {
    std::shared_ptr<Wake> wake;  // created at the receiver's first wait
  };
  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    const std::size_t capacity;
    std::deque<T> values;       // values[i] has sequence number first_seq + i
    std::uint64_t first_seq = 0;
    std::vector<std::weak_ptr<Slot>> receivers;
    bool closed = false;
  };

 public:
  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() = default;

    // The next value, a lag notice (then the oldest value still held comes next), or Closed.
    asio::awaitable<std::variant<T, Lagged, Closed>> receive() {
      for (;;) {
        std::shared_ptr<Wake> wake;
        {
          std::lock_guard lock(state_->mutex);
          if (auto got = take_locked()) co_return std::move(*got);
          if (!slot_->wake) slot_->wake = std::make_shared<Wake>();
          wake = slot_->wake;
        }
        co_await wake->wait();
      }
    }

    // Like receive, without waiting: nullopt when nothing is there.
    std::optional<std::variant<T, Lagged, Closed>> try_receive() {
      std::lock_guard lock(state_->mutex);
      return take_locked();
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> state, std::uint64_t next)
        : state_(std::move(state)), slot_(std::make_shared<Slot>()), next_(next) {}

    std::optional<std::variant<T, Lagged, Closed>> take_locked() {
      State& s = *state_;
      if (next_ < s.first_seq) {
        const std::uint64_t missed = s.first_seq - next_;
        next_ = s.first_seq;
        return std::variant<T, Lagged, Closed>(Lagged{missed});
      }
      const std::uint64_t end = s.first_seq + s.values.size();
      if (next_ < end) {
        return std::variant<T, Lagged, Closed>(std::in_place_index<0>, s.values[next_++ - s.first_seq]);
      }
      if (s.closed) return std::variant<T, Lagged, Closed>(Closed{});
      return std::nullopt;
    }

    std::shared_ptr<State> state_;
    std::shared_ptr<Slot> slot_;
    std::uint64_t next_;
  };

  explicit Broadcast(std::size_t capacity) : state_(std::make_shared<State>(capacity == 0 ? 1 : capacity)) {}
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;
  ~Broadcast() { close(); }

  Receiver subscribe() {
    std::lock_guard lock(state_->mutex);
    Receiver r(state_, state_->first_seq + state_->values.size());
    std::erase_if(state_->receivers, [](const auto& w) { return w.expired(); });
    state_->receivers.push_back(r.slot_);
    return r;
  }

  // Returns how many receivers existed when the value was sent (0: it was dropped).
  std::size_t send(T value) {
    std::vector<std::shared_ptr<Wake>> wakes;
    std::size_t alive = 0;
    {
      std::lock_guard lock(state_->mutex);
      State& s = *state_;
      for (const auto& w : s.receivers) {
        if (auto slot = w.lock()) {
          ++alive;
          if (slot->wake) wakes.push_back(slot->wake);
        }
      }
      if (alive == 0) {
        // Nobody can ever read the held values: a later subscriber starts after them.
        s.first_seq += s.values.size();
        s.values.clear();
        s.receivers.clear();
        return 0;
      }
      s.values.push_back(std::move(value));
      if (s.values.size() > s.capacity) {
        s.values.pop_front();
        ++s.first_seq;
      }
    }
    for (const auto& w : wakes) w->notify();
    return alive;
  }

  void close() {
    std::vector<std::shared_ptr<Wake>> wakes;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      for (const auto& w : state_->receivers) {
        if (auto slot = w.lock(); slot && slot->wake) wakes.push_back(slot->wake);
      }
    }
    for (const auto& w : wakes) w->notify();
  }

  std::size_t capacity() const { return state_->capacity; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace morvel::async
