#pragma once
// A wake-up signal for one waiting coroutine: `notify` may be called from any thread, before or
// during the wait; a notification that arrives while nobody waits is kept (at most one), so the
// usual "check the state under a lock, then wait" loop never misses a wake-up. A wait can be
// cancelled (it then throws operation_aborted and consumes nothing). The waiting coroutine
// counts as outstanding work of its executor, like a pending timer.
//
// A Wake holds nothing of an io_context while nobody waits, so idle primitives may outlive the
// runtime; as with Asio's own objects, one must not be destroyed after its io_context while a
// coroutine is still waiting on it.

#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace morvel::async {

namespace asio = boost::asio;

class Wake {
 public:
  Wake() = default;
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  void notify() {
    std::unique_lock lock(mutex_);
    if (auto p = std::move(pending_)) {
      lock.unlock();
      p->complete({});
    } else {
      notified_ = true;
    }
  }

  asio::awaitable<void> wait() {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        [this](auto handler) { start(std::move(handler)); }, asio::use_awaitable);
  }

 private:
  struct Pending {
    virtual ~Pending() = default;
    virtual void complete(boost::system::error_code ec) = 0;
  };

  template <typename Handler>
  struct PendingOf final : Pending {
    explicit PendingOf(Handler h)
        : handler(std::move(h)), work(asio::make_work_guard(asio::get_associated_executor(handler))) {}
    void complete(boost::system::error_code ec) override {
      auto ex = work.get_executor();
      asio::post(ex, [h = std::move(handler), w = std::move(work), ec]() mutable {
        asio::get_associated_cancellation_slot(h).clear();
        std::move(h)(ec);
      });
    }
    Handler handler;
    decltype(asio::make_work_guard(asio::get_associated_executor(std::declval<Handler&>()))) work;
  };

  template <typename Handler>
  void start(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto p = std::make_unique<PendingOf<Handler>>(std::move(handler));
    std::unique_lock lock(mutex_);
    if (notified_) {
      notified_ = false;
      lock.unlock();
      p->complete({});
      return;
    }
    // The cancellation handler is in place before the wait can complete (which clears it).
    if (slot.is_connected()) {
      slot.assign([this](asio::cancellation_type) {
        std::unique_lock l(mutex_);
        if (auto cancelled = std::move(pending_)) {
          l.unlock();
          cancelled->complete(asio::error::operation_aborted);
        }
      });
    }
    pending_ = std::move(p);
  }

  std::mutex mutex_;
  bool notified_ = false;
  std::unique_ptr<Pending> pending_;
};

}  // namespace morvel::async
