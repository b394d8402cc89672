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
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/router.hpp"

namespace morvel::http {

struct ServerOptions {
  std::size_t body_limit = k_body_limit;
  std::size_t header_limit = 16 * 1024;
  // How long a kept-alive connection may sit idle before its next request.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(75);
  // How long one read of a request's head or body, or one write, may take.
  std::chrono::steady_clock::duration io_timeout = std::chrono::seconds(60);
  std::chrono::steady_clock::duration shutdown_grace = std::chrono::seconds(3);
};

class Server {
 public:
  Server(boost::asio::any_io_executor ex, Handler app, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; throws std::runtime_error with the system's message ("Address already in use").
  void listen(const boost::asio::ip::tcp::endpoint& endpoint);
  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // Accepts and serves until shutdown; true when every connection closed within the grace.
  // It is ended by shutdown(), not by cancelling it (a cancellation is ignored).
  boost::asio::awaitable<bool> serve();
  // Starts the graceful shutdown; safe from any thread, more than once.
  void shutdown();
  // Connections currently open.
  std::size_t connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace morvel::http
