#pragma once
// The relay's connection pieces (internal): the server connection a caller connection keeps, the
// watch that ends it when the caller leaves, the time limit of a connection's current step, and a
// pipe for passing long bodies between two sockets without copying them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "morvel_core/unique_fd.hpp"
#include "morvelnet/upstream.hpp"

namespace morvelnet {

// A connection to the server (over TCP or its Unix socket), kept between the requests of one
// caller connection.
struct UpstreamConn {
  std::optional<boost::asio::generic::stream_protocol::socket> stream;  // non-blocking once connected
  boost::beast::flat_buffer buffer;
  bool reused = false;  // a request went over it already
  std::chrono::steady_clock::time_point last_used{};

  // Connects afresh (dropping what was there): to the server's Unix socket when it has one, else to
  // each TCP address in turn; false when the server can't be reached or abort() was called
  // meanwhile (the caller's time limit).
  boost::asio::awaitable<bool> connect(const Upstream& where);
  // Whether a kept connection may carry another request: used within `idle`, and neither closed by
  // the server nor holding bytes nobody asked for.
  bool fit_for_reuse(std::chrono::milliseconds idle);
  void drop();
  // Closes the connection under a pending operation, which then ends with an error; the stream
  // object stays until drop().
  void abort();
};

// Watches a caller's connection while an answer streams to it: when the caller closes it (or it
// fails), the upstream connection is closed at once, so a quiet event stream ends on the server too
// instead of at its next piece. Bytes from the caller (a pipelined request) end the watch.
class CallerWatch {
 public:
  CallerWatch(boost::asio::ip::tcp::socket& caller, UpstreamConn& up);
  ~CallerWatch();
  CallerWatch(const CallerWatch&) = delete;
  CallerWatch& operator=(const CallerWatch&) = delete;

 private:
  std::shared_ptr<bool> active_;
  boost::asio::ip::tcp::socket* caller_ = nullptr;
};

// What a connection is waiting for, which decides what its time limit ends.
enum class Step { none, caller, upstream, upstream_idle };

// The time limit of a connection's current step, checked lazily: setting one only stores a time.
// One timer per connection wakes at least every `period` (the shortest limit) to compare, so moving
// the limit later, as every request does, never re-arms a timer (each re-arm that moves the loop's
// earliest timer costs a system call). When the limit passes, `on_expiry` runs once with the step.
class Deadline {
 public:
  Deadline(const boost::asio::any_io_executor& ex, std::chrono::milliseconds period,
           std::function<void(Step)> on_expiry);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // The current step must end within `limit` (replacing the limit of the step before).
  void set(Step step, std::chrono::milliseconds limit);
  // No limit until the next set() (the timer stops at its next wake).
  void clear() { step_ = Step::none; }
  // Whether the limit of the last step set has passed.
  bool expired() const { return expired_; }

 private:
  void start(std::chrono::steady_clock::time_point when);
  void woke();

  boost::asio::steady_timer timer_;
  std::chrono::milliseconds period_;
  std::function<void(Step)> on_expiry_;
  std::shared_ptr<bool> alive_;
  Step step_ = Step::none;
  std::chrono::steady_clock::time_point at_{};
  std::chrono::steady_clock::time_point timer_at_{};
  bool running_ = false;
  bool expired_ = false;
  unsigned generation_ = 0;
};

// A pipe (both ends non-blocking) through which splice(2) moves bytes from one socket to another
// inside the kernel. Opened when a long body is passed on, closed after it.
class Pipe {
 public:
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  // Opens it (as large as the system allows up to 1 MiB); false when no descriptors are left.
  bool open();
  void close();
  int read_end() const { return r_.get(); }
  int write_end() const { return w_.get(); }
  std::size_t room() const { return room_; }

 private:
  morvel_core::UniqueFd r_;
  morvel_core::UniqueFd w_;
  std::size_t room_ = 0;
};

// Moves `length` bytes from `from` to `to` through `pipe`, inside the kernel (both sockets
// non-blocking). Each wait for `from` may take `read_limit`, each for `to` `write_limit` (set on
// `deadline` as the upstream's and the caller's steps). False when a side failed or ended early.
boost::asio::awaitable<bool> splice_body(boost::asio::generic::stream_protocol::socket& from,
                                         boost::asio::ip::tcp::socket& to,
                                         Pipe& pipe, std::uint64_t length, Deadline& deadline,
                                         std::chrono::milliseconds read_limit, std::chrono::milliseconds write_limit);

}  // namespace morvelnet
