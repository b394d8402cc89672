#include "http/loops.hpp"

#include <mutex>

#include "async/blocking.hpp"

namespace morvel::http {

namespace asio = boost::asio;

// Loops left to the end of the process stay reachable from here, so that the leak checker at exit
// doesn't take them (and the connections they still hold) for a leak. Never destroyed.
namespace {
std::vector<std::unique_ptr<asio::io_context>>& kept_to_exit() {
  static auto* const kept = std::make_unique<std::vector<std::unique_ptr<asio::io_context>>>().release();
  return *kept;
}
std::mutex kept_to_exit_mutex;
}  // namespace

Server::Loops::Loops(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    guards.push_back(asio::make_work_guard(*contexts.back()));
  }
  for (auto& ctx : contexts) threads.emplace_back([&io = *ctx] { io.run(); });
}

std::vector<asio::io_context::executor_type> Server::Loops::executors() const {
  std::vector<asio::io_context::executor_type> out;
  for (const auto& ctx : contexts) out.push_back(ctx->get_executor());
  return out;
}

void Server::Loops::stop() {
  guards.clear();
  for (auto& ctx : contexts) ctx->stop();
  for (auto& t : threads) t.join();
  threads.clear();
  if (async::blocking_in_flight() != 0) {
    const std::lock_guard lock(kept_to_exit_mutex);
    for (auto& ctx : contexts) kept_to_exit().push_back(std::move(ctx));
  }
}

}  // namespace morvel::http
