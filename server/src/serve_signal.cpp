// The shutdown signal and the lifeline: the app that started us keeps the write end of a pipe on
// our standard input, and its end (the app quit or died) stops the server like SIGTERM.

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "async/oneshot.hpp"
#include "async/signals.hpp"
#include "async/timers.hpp"
#include "morvel_core/log.hpp"
#include "serve.hpp"

namespace morvel {
namespace {

bool lifeline_wanted() {
  const char* value = std::getenv("MORVEL_PARENT_PIPE");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// A dedicated thread, never joined: reads standard input to its end (a read error counts as the
// end), keeping nothing, then sends one message.
async::OneShotReceiver<bool> start_lifeline() {
  auto [tx, rx] = async::oneshot<bool>();
  std::thread([tx = std::move(tx)]() mutable {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      break;
    }
    tx.send(true);  // dropped when nobody waits any more
  }).detach();
  return std::move(rx);
}

}  // namespace

boost::asio::awaitable<void> shutdown_signal(std::shared_ptr<async::TerminationSignals> signals) {
  if (!lifeline_wanted()) {
    co_await signals->wait();
    co_return;
  }
  auto lifeline = start_lifeline();
  const auto first = co_await async::first_of(signals->wait(), lifeline.receive());
  if (!first.first && first.second) morvel_core::log::info("morvel", "the Tavernel app closed");
}

}  // namespace morvel
