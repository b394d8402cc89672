#pragma once
// Internals shared by the accept loop and the connection sessions (Beast lives only here).

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "async/flag.hpp"
#include "async/semaphore.hpp"
#include "http/server.hpp"

namespace morvel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Each connection runs on a strand of its own directly over the io_context (no executor erased
// inside another).
using ConnectionExecutor = asio::strand<asio::io_context::executor_type>;
using ConnectionSocket = asio::basic_stream_socket<asio::ip::tcp, ConnectionExecutor>;
// A connection as the listener accepts it, on the listener's own loop.
using AcceptedSocket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

// One accepted connection; touched only on its strand, except `closing`.
struct Connection {
  Connection(ConnectionSocket socket, async::Semaphore::Permit s) : stream(std::move(socket)), slot(std::move(s)) {}
  beast::basic_stream<asio::ip::tcp, ConnectionExecutor> stream;
  async::Semaphore::Permit slot;       // one of the server's connection slots
  asio::cancellation_signal cancel;
  bool started = false;                // the session runs (a cancellation may be sent)
  bool idle = true;                    // waiting for the next request's head
  bool peer_ended = false;             // the client's end was read: nothing more will arrive
  std::atomic<bool> closing = false;  // answer the current request, then close
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::io_context::executor_type e, std::vector<asio::io_context::executor_type> loops, Handler a,
       ServerOptions o)
      : ex(e), connection_loops(std::move(loops)), app(std::move(a)), options(o), acceptor(ex),
        slots(options.max_connections) {}

  asio::io_context::executor_type ex;
  // Where connections run, in turn; empty: on `ex`.
  std::vector<asio::io_context::executor_type> connection_loops;
  std::atomic<std::size_t> next_loop{0};
  asio::io_context::executor_type connection_executor() {
    if (connection_loops.empty()) return ex;
    return connection_loops[next_loop.fetch_add(1, std::memory_order_relaxed) % connection_loops.size()];
  }
  Handler app;
  ServerOptions options;
  asio::basic_socket_acceptor<asio::ip::tcp, asio::io_context::executor_type> acceptor;
  async::Semaphore slots;  // accepting pauses while none is free
  std::atomic<std::size_t> accept_failures{0};

  std::mutex mutex;
  bool stopping = false;
  std::unordered_set<std::shared_ptr<Connection>> open;
  async::Flag stop_requested;
  async::Flag drained;  // set when stopping and no connection is left

  void start(AcceptedSocket accepted, async::Semaphore::Permit slot);
  void finished(const std::shared_ptr<Connection>& c);
  void close_idle();
  void close_all();
};

// Serves one connection until it closes.
asio::awaitable<void> run_session(std::shared_ptr<Server::Impl> server, std::shared_ptr<Connection> c);

}  // namespace morvel::http
