#pragma once
// How the server takes its connections. Each listening socket has one acceptor, on a strand of the
// executor given to the server: when the socket is ready (Asio's async_wait) it accepts what is
// queued (accept4) and gives each connection to a connection loop (LoopChoice), registering the new
// socket with that loop's event loop at once. Connections opened one after another thus go round
// every loop, and a burst of kept-alive ones is shared evenly, whichever loop is busy when they come.
//
// Not chosen: each loop accepting from the listening socket itself, the kernel waking one waiting
// loop for a new connection. The loop it wakes takes all that is queued: connections opened one
// after another landed on one loop, and under load some loops got none.
// Nor a listening socket per loop (SO_REUSEPORT): another process of the same user could bind the
// same port and silently take a share of the connections, and the kernel spreads them by a hash of
// the addresses, not by how busy a loop is.

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "morvel_core/unique_fd.hpp"

namespace morvel::http {

using Protocol = boost::asio::generic::stream_protocol;
using Acceptor = boost::asio::basic_socket_acceptor<Protocol, boost::asio::io_context::executor_type>;

// The loops that connections run on, and how many each holds open. Safe from any thread.
class LoopChoice {
  struct Loops;

 public:
  // A connection's place on its loop, given back when dropped or reset. It shares the counts with
  // the LoopChoice, so a connection that outlives the server (held by a handler) gives its place
  // back into memory still its own.
  class Place {
   public:
    Place(Place&& other) noexcept : loops_(std::move(other.loops_)), loop_(other.loop_) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    Place& operator=(Place&&) = delete;
    ~Place() { reset(); }
    void reset();
    boost::asio::io_context::executor_type executor() const;

   private:
    friend class LoopChoice;
    Place(std::shared_ptr<Loops> loops, std::size_t loop) : loops_(std::move(loops)), loop_(loop) {}
    std::shared_ptr<Loops> loops_;
    std::size_t loop_;
  };

  explicit LoopChoice(std::vector<boost::asio::io_context::executor_type> loops);

  // A place for a new connection on the loop with the fewest open, the next in turn among equals
  // (so that connections which close before the next one comes still go round).
  Place take();

 private:
  struct Loops {
    explicit Loops(std::vector<boost::asio::io_context::executor_type> l);
    std::vector<boost::asio::io_context::executor_type> executors;
    std::unique_ptr<std::atomic<std::size_t>[]> open;
    std::atomic<std::size_t> turn{0};
  };
  std::shared_ptr<Loops> loops_;
};

// A listening socket and its acceptor. The acceptor is used on `strand` only; closing it there ends
// a wait for the next connection.
struct Listening {
  Listening(boost::asio::io_context::executor_type ex, Protocol p)
      : strand(boost::asio::make_strand(ex)), acceptor(ex), protocol(p) {}
  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  Acceptor acceptor;
  const Protocol protocol;  // the listening socket's, and so its connections'
};

// A connection taken from the queue of `acceptor` (non-blocking), or the error that stopped it:
// EAGAIN when none is queued. A connection that was reset while queued is passed over.
struct Accepted {
  morvel_core::UniqueFd fd;
  int error = 0;
};
Accepted accept_queued(Acceptor& acceptor);

}  // namespace morvel::http
