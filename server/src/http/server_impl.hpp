#pragma once
// Internals shared by the accepting loops and the connection sessions (Beast lives only here).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "async/flag.hpp"
#include "async/semaphore.hpp"
#include "http/close_watch.hpp"
#include "morvel_core/unique_fd.hpp"
#include "http/listener.hpp"
#include "http/server.hpp"

namespace morvel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Each connection runs on a strand of its own directly over the io_context (no executor erased
// inside another).
using ConnectionExecutor = asio::strand<asio::io_context::executor_type>;
// Connections come over TCP or, from the tailnet helper, over a Unix socket (Protocol).
using ConnectionSocket = asio::basic_stream_socket<Protocol, ConnectionExecutor>;
// A socket taken on the server's own executor (the handoff socket's connections).
using AcceptedSocket = asio::basic_stream_socket<Protocol, asio::io_context::executor_type>;

// The TCP endpoint that `ep` holds; nullopt for any other kind (a Unix socket's).
inline std::optional<asio::ip::tcp::endpoint> tcp_endpoint_of(const Protocol::endpoint& ep) {
  const int family = ep.data()->sa_family;
  asio::ip::tcp::endpoint out;
  if ((family != AF_INET && family != AF_INET6) || ep.size() > out.capacity()) return std::nullopt;
  std::memcpy(out.data(), ep.data(), ep.size());
  out.resize(ep.size());
  return out;
}

// Handed-over connections open per caller device. A slot gives its place back when dropped.
class DeviceCounts {
 public:
  class Slot {
   public:
    Slot(DeviceCounts& counts, std::string device) : counts_(&counts), device_(std::move(device)) {}
    Slot(Slot&& other) noexcept : counts_(std::exchange(other.counts_, nullptr)), device_(std::move(other.device_)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (counts_ != nullptr) counts_->give_back(device_);
    }

   private:
    DeviceCounts* counts_;
    std::string device_;
  };
  // A slot for `device` while it has fewer than `limit` open.
  std::optional<Slot> try_take(const std::string& device, std::size_t limit) {
    const std::lock_guard lock(mutex_);
    auto& n = open_[device];
    if (n >= limit) {
      if (n == 0) open_.erase(device);
      return std::nullopt;
    }
    ++n;
    return Slot(*this, device);
  }

 private:
  void give_back(const std::string& device) {
    const std::lock_guard lock(mutex_);
    if (const auto it = open_.find(device); it != open_.end() && --it->second == 0) open_.erase(it);
  }
  std::mutex mutex_;
  std::unordered_map<std::string, std::size_t> open_;
};

// One accepted connection; touched only on its strand, except `closing`.
struct Connection {
  Connection(ConnectionSocket socket, LoopChoice::Place p, async::Semaphore::Permit s,
             std::optional<async::Semaphore::Permit> share)
      : stream(std::move(socket)), place(std::move(p)), slot(std::move(s)), share_slot(std::move(share)) {}
  // The socket. Its one owner is the connection's strand (`stream`'s executor): every write to it
  // and its close happen there and nowhere else. While the handler runs, only the close watch may
  // write (its interim answer to a client that ended its side), and the session answers only once
  // that watch has ended; a close from outside (idle at shutdown, forced) is posted to the strand.
  beast::basic_stream<Protocol, ConnectionExecutor> stream;
  LoopChoice::Place place;             // its place on the connection loop it runs on
  async::Semaphore::Permit slot;       // one of the server's connection slots
  std::optional<async::Semaphore::Permit> share_slot;  // and one of its listener's share, if it has one
  asio::cancellation_signal cancel;
  bool started = false;                // the session runs (a cancellation may be sent)
  bool idle = true;                    // waiting for the next request's head
  bool peer_ended = false;             // the client's end was read: nothing more will arrive
  bool answered = false;               // an answer went out: an interim one now would stand between two
  std::atomic<bool> closing = false;  // answer the current request, then close
  CloseWatch watch;                    // the close watch of the request being answered
  // Set for a connection the tailnet helper handed over; `control` is the helper's side of the
  // handover, closed with the connection (which tells the helper it has ended).
  std::shared_ptr<const HandedOff> handed_off;
  morvel_core::UniqueFd control;
  std::optional<DeviceCounts::Slot> device_slot;  // a handed-over connection's place in its device's count
  async::Flag ended;  // set when the connection has finished
};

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
  // How many accepting loops still run; `accepting_closed` is told when one ends.
  std::size_t accepting = 0;
  std::condition_variable accepting_closed;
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

// Serves one connection until it closes.
asio::awaitable<void> run_session(std::shared_ptr<Server::Impl> server, std::shared_ptr<Connection> c);

}  // namespace morvel::http
