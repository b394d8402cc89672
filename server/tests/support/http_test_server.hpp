#pragma once
// Test helpers: a real server on 127.0.0.1 port 0 running on its own threads, and a small
// blocking HTTP/1.1 client.

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "async/blocking.hpp"
#include "http/server.hpp"

namespace morvel_test {

namespace asio = boost::asio;

class TestServer {
 public:
  explicit TestServer(morvel::http::Handler app, morvel::http::ServerOptions options = {}, int threads = 2)
      : work_(asio::make_work_guard(ioc_)), server_(ioc_.get_executor(), std::move(app), options) {
    server_.listen({asio::ip::address_v4::loopback(), 0});
    port_ = server_.local_endpoint().port();
    asio::co_spawn(
        ioc_, [this]() -> asio::awaitable<void> { done_.set_value(co_await server_.serve()); }, asio::detached);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~TestServer() {
    server_.shutdown();
    finished(std::chrono::seconds(10));
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
    morvel::async::wait_blocking_idle(std::chrono::seconds(5));  // before ioc_ goes
  }

  unsigned short port() const { return port_; }
  morvel::http::Server& server() { return server_; }
  asio::io_context& io() { return ioc_; }
  // serve()'s result once it has finished (true: graceful), nullopt when still serving.
  std::optional<bool> finished(std::chrono::milliseconds wait) {
    if (result_) return result_;
    if (future_.wait_for(wait) != std::future_status::ready) return std::nullopt;
    result_ = future_.get();
    return result_;
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  morvel::http::Server server_;
  unsigned short port_ = 0;
  std::promise<bool> done_;
  std::future<bool> future_ = done_.get_future();
  std::optional<bool> result_;
  std::vector<std::thread> threads_;
};

struct Reply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool keep_alive = true;

  std::string header(const std::string& lower_name) const {
    const auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& lower_name) const { return headers.count(lower_name) > 0; }
};

struct Send {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

// One connection; requests on it are sent one after another (keep-alive). Built on Beast in
// http_client.cpp, so that the tests that include this header don't compile Beast's templates.
class Client {
 public:
  explicit Client(unsigned short port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void write_request(const Send& s);
  Reply read_reply(bool head_request = false);
  Reply send(const Send& s) {
    write_request(s);
    return read_reply(s.method == "HEAD");
  }
  // Raw bytes as they arrive (for streams); empty at the end of the connection.
  std::string read_some();
  // Reads until `needle` appears in what was read since the last call; returns all read.
  std::string read_until(const std::string& needle);

  asio::ip::tcp::socket& socket();

 private:
  struct Connection;
  std::unique_ptr<Connection> c_;
};

inline Reply request(unsigned short port, const Send& s) {
  Client c(port);
  return c.send(s);
}

}  // namespace morvel_test
