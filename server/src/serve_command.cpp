// The `serve` command: the runtime around `serve` and its bounded end.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "async/blocking.hpp"
#include "async/cores.hpp"
#include "async/signals.hpp"
#include "cli/error_output.hpp"
#include "morvel_core/data_lock.hpp"
#include "rename_old_hostname.hpp"
#include "serve.hpp"
#include "upkeep/heap.hpp"

namespace morvel {
namespace {

namespace asio = boost::asio;

unsigned runtime_threads() { return std::max(2u, async::usable_cores()); }

}  // namespace

void serve_command(const std::filesystem::path& config_dir, const std::filesystem::path& data_dir) {
  // Before anything else, the database and the start-up repairs above all: a second server on this
  // data folder would take back the first one's keeps in flight. Held until the process ends.
  const morvel_core::data_lock::DataFolderLock lock(data_dir, "serve");
  upkeep::tune_heap();
  asio::io_context ioc(static_cast<int>(runtime_threads()));
  // Watched before any start-up work: a SIGTERM or SIGINT from now on waits for the server to be up
  // and then shuts it down cleanly, instead of killing it halfway through its start-up.
  auto signals = std::make_shared<async::TerminationSignals>(ioc.get_executor());

  rename_old_hostname(config_dir);
  auto cfg = std::make_shared<const morvel_core::config::Config>(morvel_core::config::Config::load(config_dir));

  // A write to a pipe whose reader has gone fails with an error instead of ending the server.
  std::signal(SIGPIPE, SIG_IGN);

  std::promise<void> done;
  auto finished = done.get_future();
  asio::co_spawn(ioc, serve(cfg, data_dir, std::move(signals)), [&done](std::exception_ptr failure) {
    if (failure) {
      done.set_exception(failure);
    } else {
      done.set_value();
    }
  });
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < runtime_threads(); ++i) threads.emplace_back([&ioc] { ioc.run(); });
  finished.wait();

  // The runtime's remaining tasks get at most 1 second, blocking jobs included.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::thread stopper([&ioc, deadline] {
    while (!ioc.stopped() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ioc.stop();
  });
  for (auto& t : threads) t.join();
  stopper.join();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (!async::wait_blocking_idle(std::max(left, std::chrono::milliseconds(0)))) {
    // A blocking job still runs (a stuck disk, a long decode): end without waiting for it.
    int status = 0;
    try {
      finished.get();
    } catch (const std::exception& e) {
      std::fputs(format_error(e).c_str(), stderr);
      status = 1;
    }
    std::fflush(nullptr);
    std::_Exit(status);
  }
  finished.get();  // rethrows serve's failure
}

}  // namespace morvel
