#pragma once
// How the connection loops share one listening socket: each accepts on a descriptor of its own for
// it, and a new connection wakes one of them.
//
// Left to Asio, every loop's epoll set would watch the listening socket, so that each new
// connection woke every loop and all but one found nothing to accept. On Linux the set of each loop
// run by one thread (the server's own loops) watches it with EPOLLEXCLUSIVE instead: the kernel
// wakes one loop that is waiting for events (or,
// when none is waiting, the busy ones, which look once they get to it), so an idle loop takes a new
// connection on a single wake-up, and caps, shutdown and accounting stay as they are, since every
// loop still accepts from the same queue.
//
// Not chosen: SO_REUSEPORT, a listening socket per loop, would let another process of the same
// user bind the same port and silently take a share of the connections where it must fail with
// "address in use" (nothing closes a reuse-port group to other processes, and a steering program
// can be replaced by any of its members); it would also leave a connection queued on a busy loop
// while others idle. One accepting loop that hands each connection over wakes two threads for it.
//
// Asio registers a descriptor in its loop's epoll set when it takes it and lets nobody add flags.
// The registration is found in /proc/self/fdinfo (the set, and the data Asio keeps in it) and
// replaced by one with EPOLLEXCLUSIVE and the same data, so that Asio still hands the event to the
// acceptor. An exclusive registration can't be modified: Asio's re-arm before each wait fails (it
// ignores the failure), so a wait no longer sees a connection that was already queued, and a loop
// must try to accept before it waits. Elsewhere, or if any of this fails, every loop's set watches
// the socket as before.

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace morvel::http {

using Protocol = boost::asio::generic::stream_protocol;
using Acceptor = boost::asio::basic_socket_acceptor<Protocol, boost::asio::io_context::executor_type>;

// A listener as one connection loop accepts from it: a descriptor of the same listening socket,
// used only on that loop's strand. Its descriptor must be closed with close(), never through
// `acceptor` alone.
class LoopAcceptor {
 public:
  // Takes `fd`, a descriptor of a listening socket, non-blocking (accepts are tried when the socket
  // may be ready, and another loop may have taken the connection), watched by `loop`, exclusively
  // when `one_thread` says that a single thread runs the loop. Where several do, one of them can
  // take the event between another's failed accept and the wait that follows it, and Asio drops an
  // event that finds no wait queued: with no re-arm, the connection would wait for the next one.
  // Throws std::runtime_error naming what failed; `fd` is closed then.
  LoopAcceptor(boost::asio::io_context::executor_type loop, int fd, bool one_thread);
  ~LoopAcceptor();
  LoopAcceptor(const LoopAcceptor&) = delete;
  LoopAcceptor& operator=(const LoopAcceptor&) = delete;

  // Whether a new connection wakes this loop alone among the loops that wait (see above).
  bool exclusive() const { return exclusive_; }
  // Removes the loop's watch and closes the descriptor (a pending wait ends). A descriptor of a
  // socket that stays open elsewhere leaves its epoll registration behind when closed (only a
  // file's last close removes it), and Asio's close, which frees the acceptor's state, doesn't
  // remove it: events would keep coming for that state. On the loop's strand, or once the loop no
  // longer runs.
  void close();

  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  Acceptor acceptor;

 private:
  bool exclusive_ = false;
};

// One entry of an epoll set of this process, as /proc/self/fdinfo shows it.
struct EpollWatch {
  int epoll_fd = -1;      // the set
  int fd = -1;            // the descriptor watched
  std::uint32_t events = 0;
  std::uint64_t data = 0;
};
// Every entry of this process's epoll sets whose descriptor is the file with inode `inode`;
// empty where /proc is not there to read.
std::vector<EpollWatch> epoll_watches_of(ino_t inode);

}  // namespace morvel::http
