#pragma once
// The server's shared internals: its listening sockets, the connection registry, and the parts
// that the accepting loops, the drain and the sessions each run (one file each).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <optional>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "async/flag.hpp"
#include "async/semaphore.hpp"
#include "http/connection.hpp"
#include "http/device_counts.hpp"
#include "http/listener.hpp"
#include "http/server.hpp"
#include "morvel_core/unique_fd.hpp"

namespace morvel::http {

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::io_context::executor_type e, std::vector<asio::io_context::executor_type> connection_loops, Handler a,
       ServerOptions o)
      : ex(e), loops(connection_loops.empty() ? std::vector<asio::io_context::executor_type>{ex} : connection_loops),
        app(std::move(a)), options(o), handoff_acceptor(ex), slots(options.max_connections) {}

  asio::io_context::executor_type ex;
  // Where connections run: the server's own loops, or `ex` alone. Accepted and handed-over ones alike
  // go to the loop with the fewest open (listener.hpp).
  LoopChoice loops;
  Handler app;
  ServerOptions options;
  // The listening sockets, TCP and, when listen_local() opened one, Unix, each accepted from on a
  // strand of `ex`.
  std::shared_ptr<Listening> listening;
  std::shared_ptr<Listening> local_listening;
  asio::ip::tcp::endpoint bound;  // the TCP socket's address
  std::filesystem::path local_path;
  Acceptor handoff_acceptor;  // the handoff socket, when listen_handoff() opened one
  std::filesystem::path handoff_path;
  HandoffCheck handoff_check;
  std::optional<async::Semaphore> local_slots;  // the Unix socket's connections, `local_limit` at most
  std::size_t local_limit = 0;
  async::Semaphore slots;  // accepting pauses while none is free
  DeviceCounts handed_per_device;
  std::atomic<std::size_t> accept_failures{0};

  std::mutex mutex;
  bool stopping = false;
  std::unordered_set<std::shared_ptr<Connection>> open;
  // Handed-over connections whose watch for the end of the helper run that handed them over has
  // not ended yet (it ends just after its connection): a stop waits for them too.
  std::size_t run_watches = 0;
  // How many accepting loops still run; `accepting_closed` is told when one ends.
  std::size_t accepting = 0;
  std::condition_variable accepting_closed;
  std::condition_variable connection_ended;  // told when a connection has finished
  async::Flag stop_requested;
  async::Flag drained;  // set when stopping and no connection is left

  // Serves a connection from its start (false: the server is stopping; `c` is dropped).
  bool launch(const std::shared_ptr<Connection>& c);
  // Serves an accepted connection of `from` on the loop whose turn it is.
  void start(morvel_core::UniqueFd fd, const Listening& from, async::Semaphore::Permit slot,
             std::optional<async::Semaphore::Permit> share);
  // Reads one handover from the helper's side of the handoff socket, and serves what it hands over.
  void take_handoff(AcceptedSocket control);
  // Removes the Unix sockets' files (once).
  void remove_local_file();
  void finished(const std::shared_ptr<Connection>& c);
  void close_idle();
  void close_all();
};

// Ends a connection at once, whatever it is doing (on its strand).
void force_close(Connection& c);

// Accepts from `l` until the shutdown begins, on its strand, starting each connection on its loop
// (`share`, of `share_limit` slots: the listener's own share of the server's, if it has one).
asio::awaitable<void> accept_loop(std::shared_ptr<Server::Impl> self, std::shared_ptr<Listening> l,
                                  async::Semaphore* share, std::size_t share_limit);
// Takes the helper's connections to the handoff socket until the shutdown begins.
asio::awaitable<void> handoff_loop(std::shared_ptr<Server::Impl> self);

// Once the shutdown has begun: true when every connection closed by `until`; else closes what is
// still open and, a second later at most, returns false.
asio::awaitable<bool> wait_drained(std::shared_ptr<Server::Impl> self, std::chrono::steady_clock::time_point until);

// Serves one connection until it closes.
asio::awaitable<void> run_session(std::shared_ptr<Server::Impl> server, std::shared_ptr<Connection> c);

}  // namespace morvel::http
