#pragma once
// A wake-up signal for one waiting coroutine: `notify` may be called from any thread, before or
// during the wait; a notification that arrives while nobody waits is kept (at most one), so the
// usual "check the state under a lock, then wait" loop never misses a wake-up. A wait can be
// cancelled; it then throws and nothing is consumed but the wake-up itself.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace morvel::async {

namespace asio = boost::asio;

class Wake {
 public:
  explicit Wake(const asio::any_io_executor& ex) : channel_(ex, 1) {}

  void notify() { channel_.try_send(boost::system::error_code{}); }
  asio::awaitable<void> wait() { co_await channel_.async_receive(asio::use_awaitable); }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace morvel::async
