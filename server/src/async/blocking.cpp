#include "async/blocking.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace morvel::async {
namespace {

// Blocking work waits on disks, SQLite's mutex and child processes rather than on the CPU, so
// the pool is larger than the core count: a few long transcodes must not starve database calls.
const std::size_t g_threads = std::max<std::size_t>(16, 2 * std::thread::hardware_concurrency());
std::once_flag g_once;
std::unique_ptr<asio::thread_pool> g_pool;
std::atomic<std::size_t> g_in_flight{0};

}  // namespace

asio::thread_pool& blocking_pool() {
  std::call_once(g_once, [] {
    g_pool = std::make_unique<asio::thread_pool>(g_threads);
  });
  return *g_pool;
}

std::size_t blocking_threads() { return g_threads; }

namespace detail {
void job_started() { g_in_flight.fetch_add(1, std::memory_order_acq_rel); }
void job_finished() { g_in_flight.fetch_sub(1, std::memory_order_acq_rel); }
}  // namespace detail

std::size_t blocking_in_flight() { return g_in_flight.load(std::memory_order_acquire); }

bool wait_blocking_idle(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (blocking_in_flight() != 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace morvel::async
