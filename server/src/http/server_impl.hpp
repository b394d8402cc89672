#pragma once
// Internals shared by the accept loop and the connection sessions (Beast lives only here).

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_set>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "async/flag.hpp"
#include "http/server.hpp"

namespace morvel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

// One accepted connection; touched only on its strand, except `closing`.
struct Connection {
  explicit Connection(asio::ip::tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  asio::cancellation_signal cancel;
  bool started = false;                // the session runs (a cancellation may be sent)
  bool idle = true;                    // waiting for the next request's head
  std::atomic<bool> closing = false;  // answer the current request, then close
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::any_io_executor e, Handler a, ServerOptions o)
      : ex(std::move(e)), app(std::move(a)), options(o), acceptor(ex) {}

  asio::any_io_executor ex;
  Handler app;
  ServerOptions options;
  asio::ip::tcp::acceptor acceptor;

  std::mutex mutex;
  bool stopping = false;
  std::unordered_set<std::shared_ptr<Connection>> open;
  async::Flag stop_requested;
  async::Flag drained;  // set when stopping and no connection is left

  void start(asio::ip::tcp::socket socket);
  void finished(const std::shared_ptr<Connection>& c);
  void close_idle();
  void close_all();
};

// Serves one connection until it closes.
asio::awaitable<void> run_session(std::shared_ptr<Server::Impl> server, std::shared_ptr<Connection> c);

}  // namespace morvel::http
