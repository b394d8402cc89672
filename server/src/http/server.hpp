#pragma once
// The HTTP/1.1 server: accepts connections, reads each request's head, hands it to the
// application (a Handler, usually Router::handler()), writes the response, keeps connections
// alive, and traces every request under the log component "morvel::http".
//
// Graceful shutdown: `shutdown()` stops accepting, closes idle keep-alive connections at once
// and lets requests in flight finish (their connections then close); `serve()` resolves when the
// last connection has closed, or, when `shutdown_grace` has passed since `shutdown()`, closes
// what is still open and resolves with `false`.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "async/flag.hpp"
#include "http/router.hpp"

namespace morvel::http {

// Connections the server keeps open at most, from the descriptor limit: two descriptors for each
// (its socket and a file or pipe it may be sending from) beside 64 for the database, the watchers
// and the helper, and no more than 1,000.
std::size_t default_max_connections();
// Raises the process's soft descriptor limit towards its hard limit (up to 4,096), so that the
// default connection cap is about 1,000 where the soft limit starts at 1,024 or below.
void raise_descriptor_limit();

// A connection that the tailnet helper handed over (its socket passed over the handoff socket): it
// is served like any other, except that every request's headers go through `rewrite` first.
struct HandedOff {
  // Applied to each request's headers before anything reads them; false: the connection closes
  // without an answer. An answer put in `instead` is sent in place of the application's.
  std::function<bool(Headers&, std::optional<Response>& instead)> rewrite;
  // Gives each request what the connection came with (Request::handed_over).
  std::function<void(Request&)> attach;
  // The caller's device: at most ServerOptions::handoff_per_device connections of one are open.
  std::string device;
  // Set once whoever handed the connection over is gone: the connection closes then, whatever it
  // is doing (an event stream included).
  std::shared_ptr<async::Flag> ended;
};
// Reads the record that came with a handed-over connection: how to serve it, or nullptr (the
// reason in `why`) to refuse it.
using HandoffCheck = std::function<std::shared_ptr<const HandedOff>(std::string_view record, std::string& why)>;

struct ServerOptions {
  std::size_t body_limit = k_body_limit;
  std::size_t header_limit = 16 * 1024;
  // How long a connection may wait for the first byte of its next request (kept alive, or new).
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(75);
  // The same for a connection the tailnet helper handed over: a phone may stay quiet as long as the
  // helper lets the phones it relays (never less than `idle_timeout`).
  std::chrono::steady_clock::duration handoff_idle_timeout = std::chrono::seconds(120);
  // Handed-over connections open at once from one device, as the helper's relay allows one.
  std::size_t handoff_per_device = 64;
  // How long a request's head may take to arrive once its first byte has.
  std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(10);
  // How long one read of a request's body, or one write, may take.
  std::chrono::steady_clock::duration io_timeout = std::chrono::seconds(60);
  std::chrono::steady_clock::duration shutdown_grace = std::chrono::seconds(3);
  // Open connections at most; at the cap the server stops accepting until one closes.
  std::size_t max_connections = default_max_connections();
  // 0: connections run on the executor given to the server. N: on N threads of the server's own,
  // each with an event loop of its own that no other thread locks, so a busy or descheduled thread
  // never holds up the others. Connections are accepted on the executor given to the server and
  // each goes to the loop with the fewest open (http/listener.hpp).
  std::size_t threads = 0;
};

class Server {
 public:
  Server(boost::asio::io_context::executor_type ex, Handler app, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; throws std::runtime_error with the system's message ("Address already in use").
  void listen(const boost::asio::ip::tcp::endpoint& endpoint);
  boost::asio::ip::tcp::endpoint local_endpoint() const;
  // Also listens on a Unix stream socket at `path` (its folder made ready by the caller; the file
  // gets mode 0600), taking at most `max_connections` of the server's connections at once; the
  // file is removed when accepting ends. Connections over it have no peer address, so they are
  // never taken for this computer's own callers. Throws std::runtime_error with the system's message.
  void listen_local(const std::filesystem::path& path, std::size_t max_connections);
  // Also takes connections handed over on a Unix socket at `path` (mode 0600; call after
  // listen_local, whose share they count against, with the server's cap, and the cap per device):
  // each comes as one message from a process of this user's, a record of at most 32 KiB and exactly
  // one connected TCP socket, which `check` reads. Anything else is refused: the socket closed, the
  // reason logged. A connection over a cap is answered 503 at once. Such connections have no peer
  // address (never this computer's own callers). The file is removed when accepting ends. Throws
  // std::runtime_error with the system's message.
  void listen_handoff(const std::filesystem::path& path, HandoffCheck check);

  // Accepts and serves until shutdown; true when every connection closed within the grace.
  // It is ended by shutdown(), not by cancelling it (a cancellation is ignored).
  boost::asio::awaitable<bool> serve();
  // Starts the graceful shutdown; safe from any thread, more than once.
  void shutdown();
  // Connections currently open.
  std::size_t connections() const;
  // Accepts that failed (out of descriptors, say) since the start.
  std::size_t accept_failures() const;

  struct Impl;
  struct Loops;

 private:
  std::unique_ptr<Loops> loops_;  // before impl_, which holds their executors
  std::shared_ptr<Impl> impl_;
};

}  // namespace morvel::http
