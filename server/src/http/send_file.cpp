#include "http/send_file.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvel::http {
namespace {

using Clock = std::chrono::steady_clock;

// One call's most: a socket buffer takes less, so a call returns soon either way.
constexpr std::uint64_t k_piece = 2 * 1024 * 1024;
// Sent without waiting before the connection lets the other connections of its loop have a turn
// (a client that reads as fast as the kernel copies would otherwise hold the loop to the end).
constexpr std::uint64_t k_turn = 8 * 1024 * 1024;

// Bytes sent and not yet acknowledged by the client; -1 when unknown.
int unacknowledged(int fd) {
  int n = 0;
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

// The time-out of the waits for a full socket: the client is cut off once it has taken no byte for
// the time-out. (The socket reports room only once a good part of its buffer is free, which a
// player reading at its playing pace may take longer than the time-out to free.) One timer
// serves the whole file: a wait only moves the deadline, and the timer, when it fires early,
// sleeps on to the moved deadline. Setting a timer (or racing one) for each of the thousands of
// waits of a fast transfer cost more than the kernel's copying.
struct Stall {
  Clock::duration limit;
  Clock::time_point deadline;
  int queued = -1;        // unacknowledged bytes when the wait began, or when last seen taken
  bool waiting = false;   // a wait for room is pending
  bool finished = false;  // the transfer is over: the timer's handler touches nothing more
  bool expired = false;
};

void watch(const std::shared_ptr<Stall>& stall, asio::steady_timer& timer, ConnectionSocket& socket) {
  timer.expires_at(stall->deadline);
  // The timer and the socket live while the transfer runs; `finished` is set before either goes,
  // and the handler runs on the connection's strand, so it never sees them gone.
  timer.async_wait([stall, &timer, &socket](const boost::system::error_code& ec) {
    if (ec || stall->finished) return;
    const auto now = Clock::now();
    if (!stall->waiting) stall->deadline = now + stall->limit;  // bytes are going out
    if (now < stall->deadline) return watch(stall, timer, socket);
    const int queued = unacknowledged(socket.native_handle());
    if (queued >= 0 && queued < stall->queued) {  // the client reads, if slowly
      stall->queued = queued;
      stall->deadline = now + stall->limit;
      return watch(stall, timer, socket);
    }
    stall->expired = true;
    boost::system::error_code ignored;
    socket.cancel(ignored);  // ends the wait for room
  });
}

std::size_t piece_of(std::uint64_t left) { return static_cast<std::size_t>(std::min(left, k_piece)); }

struct Finish {
  Stall& stall;
  ~Finish() { stall.finished = true; }
};

}  // namespace

asio::awaitable<void> send_file_answer(Connection& c, std::string_view head, const FileBody* body,
                                       const ServerOptions& o) {
  auto& socket = c.stream.socket();
  const int out = socket.native_handle();
  off_t offset = body ? static_cast<off_t>(body->offset) : 0;
  std::uint64_t left = body ? body->length : 0;
  std::uint64_t since_turn = 0;

  const auto stall = std::make_shared<Stall>();
  stall->limit = o.io_timeout;
  asio::steady_timer timer(socket.get_executor());
  const Finish finish{*stall};  // destroyed before the timer
  bool watching = false;

  while (!head.empty() || left > 0) {
    if (!head.empty()) {
      // The head goes with MSG_MORE when bytes of the file follow: it then leaves in the segment of
      // the file's first bytes (as from a corked socket), not alone, which woke the client once
      // more for each answer.
      boost::system::error_code ec;
      head.remove_prefix(c.writer.send_now(head, left > 0, ec));
      if (!ec) continue;
      if (ec != asio::error::would_block && ec != asio::error::try_again) {
        throw boost::system::system_error(ec, "sending an answer's head");
      }
    } else if (const auto n = c.writer.send_file_now(body->file->fd(), offset, piece_of(left))) {
      if (*n == 0) throw std::runtime_error("the file could not be read to its end while being sent");
      left -= *n;
      since_turn += *n;
      if (since_turn >= k_turn && left > 0) {
        since_turn = 0;
        co_await asio::post(socket.get_executor(), asio::use_awaitable);
      }
      continue;
    }
    since_turn = 0;
    stall->deadline = Clock::now() + o.io_timeout;
    stall->queued = unacknowledged(out);
    if (!watching) {
      watch(stall, timer, socket);
      watching = true;
    }
    stall->waiting = true;
    const auto [waited] = co_await socket.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
    stall->waiting = false;
    if (stall->expired) throw boost::system::system_error(asio::error::timed_out, "sending a file");
    if (waited) throw boost::system::system_error(waited, "sending a file");
  }
}

}  // namespace morvel::http
