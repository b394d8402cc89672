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
std::atomic<std::size_t> g_threads{std::max<std::size_t>(16, 2 * std::thread::hardware_concurrency())};
std::once_flag g_once;
std::unique_ptr<asio::thread_pool> g_pool;
std::atomic<bool> g_created{false};

}  // namespace

asio::thread_pool& blocking_pool() {
  std::call_once(g_once, [] {
    g_pool = std::make_unique<asio::thread_pool>(g_threads.load());
    g_created = true;
  });
  return *g_pool;
}

bool set_blocking_threads(std::size_t n) {
  if (g_created) return false;
  g_threads = std::max<std::size_t>(1, n);
  return true;
}

std::size_t blocking_threads() { return g_threads; }

void join_blocking_pool() {
  if (g_created) g_pool->join();
}

}  // namespace morvel::async
