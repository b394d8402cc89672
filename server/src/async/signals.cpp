/*
 * Registers SIGINT and SIGTERM with one signal set at construction and lets a coroutine await
 * whichever comes first. A failed SIGINT registration is remembered beside the set and makes the
 * wait return SIGINT at once.
 */
#include "async/signals.hpp"

#include <csignal>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvel::async {

namespace asio = boost::asio;

struct TerminationSignals::Watch {
  explicit Watch(const asio::any_io_executor& ex) : signals(ex) {}
  asio::signal_set signals;
  bool interrupt_unwatched = false;
};

TerminationSignals::TerminationSignals(const asio::any_io_executor& ex) : watch_(std::make_unique<Watch>(ex)) {
  boost::system::error_code ec;
  watch_->signals.add(SIGINT, ec);
  watch_->interrupt_unwatched = static_cast<bool>(ec);
  watch_->signals.add(SIGTERM, ec);
}

// Defined here because the unique_ptr needs the complete Watch to delete it.
TerminationSignals::~TerminationSignals() = default;

asio::awaitable<int> TerminationSignals::wait() {
  if (watch_->interrupt_unwatched) co_return SIGINT;
  co_return co_await watch_->signals.async_wait(asio::use_awaitable);
}

asio::awaitable<int> termination_signal() {
  TerminationSignals signals(co_await asio::this_coro::executor);
  co_return co_await signals.wait();
}

}  // namespace morvel::async
