#include "async/signals.hpp"

#include <csignal>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvel::async {

namespace asio = boost::asio;

asio::awaitable<int> termination_signal() {
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  if (ec) co_return SIGINT;
  signals.add(SIGTERM, ec);
  co_return co_await signals.async_wait(asio::use_awaitable);
}

}  // namespace morvel::async
