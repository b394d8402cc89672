/*
 * Spreads connections over the loops by open count and drains a listening socket's queue.
 * LoopChoice::take raises a loop's count and the Place it returns lowers it again, both on the
 * shared Loops.
 */
#include "http/listener.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <utility>

namespace morvel::http {

LoopChoice::Loops::Loops(std::vector<boost::asio::io_context::executor_type> l)
    : executors(std::move(l)), open(std::make_unique<std::atomic<std::size_t>[]>(executors.size())) {}

LoopChoice::LoopChoice(std::vector<boost::asio::io_context::executor_type> loops)
    : loops_(std::make_shared<Loops>(std::move(loops))) {}

// Emptying loops_ first makes a second reset, or the destructor after one, do nothing, so a place
// is counted down once.
void LoopChoice::Place::reset() {
  if (loops_) std::exchange(loops_, nullptr)->open[loop_].fetch_sub(1, std::memory_order_relaxed);
}

boost::asio::io_context::executor_type LoopChoice::Place::executor() const { return loops_->executors[loop_]; }

LoopChoice::Place LoopChoice::take() {
  const std::size_t n = loops_->executors.size();
  // Needs at least one loop. With open counts 2, 1, 1 and turn at 4, the scan starts at loop 1 and
  // keeps it, since an equal count doesn't replace the best.
  const std::size_t first = loops_->turn.fetch_add(1, std::memory_order_relaxed) % n;
  std::size_t best = first;
  std::size_t fewest = std::numeric_limits<std::size_t>::max();
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (first + k) % n;
    if (const std::size_t open = loops_->open[i].load(std::memory_order_relaxed); open < fewest) {
      fewest = open;
      best = i;
    }
  }
  // Two threads may pick the same loop between load and add; that only makes the balance slightly
  // uneven.
  loops_->open[best].fetch_add(1, std::memory_order_relaxed);
  return Place(loops_, best);
}

Accepted accept_queued(Acceptor& acceptor) {
  for (;;) {
    // Blocking like a socket of Asio's own accept: Asio keeps track of that mode itself.
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return {morvel_core::UniqueFd(fd), 0};
    const int error = errno == EWOULDBLOCK ? EAGAIN : errno;
    // Interrupted, or a connection that went away while queued: the next may be there.
    if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
    return {morvel_core::UniqueFd(), error};
  }
}

}  // namespace morvel::http
