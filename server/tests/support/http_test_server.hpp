#pragma once
// Test helpers: a real server on 127.0.0.1 port 0 running on its own threads, and a small
// blocking HTTP/1.1 client built on Beast.

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "async/blocking.hpp"
#include "http/server.hpp"

namespace morvel_test {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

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

// One connection; requests on it are sent one after another (keep-alive).
class Client {
 public:
  explicit Client(unsigned short port, std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : socket_(ioc_) {
    socket_.connect({asio::ip::address_v4::loopback(), port});
    timeval tv{};
    tv.tv_sec = static_cast<long>(timeout.count() / 1000);
    tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void write_request(const Send& s) {
    bhttp::request<bhttp::string_body> req(bhttp::string_to_verb(s.method), s.target, 11);
    req.set(bhttp::field::host, "127.0.0.1");
    for (const auto& [n, v] : s.headers) req.set(n, v);
    if (s.body) {
      req.body() = *s.body;
      req.prepare_payload();
    }
    bhttp::write(socket_, req);
  }

  Reply read_reply(bool head_request = false) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head_request);
    bhttp::read(socket_, buffer_, parser);
    auto& m = parser.get();
    Reply r;
    r.status = m.result_int();
    for (const auto& f : m) {
      std::string name(f.name_string());
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      r.headers[name] = std::string(f.value());
    }
    r.body = m.body();
    r.keep_alive = m.keep_alive();
    return r;
  }

  Reply send(const Send& s) {
    write_request(s);
    return read_reply(s.method == "HEAD");
  }

  // Raw bytes as they arrive (for streams); empty at the end of the connection.
  std::string read_some() {
    if (buffer_.size() > 0) {
      std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      buffer_.consume(buffer_.size());
      return out;
    }
    char buf[4096];
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(buf), ec);
    if (ec) return {};
    return std::string(buf, n);
  }

  // Reads until `needle` appears in what was read since the last call; returns all read.
  std::string read_until(const std::string& needle) {
    std::string all;
    while (all.find(needle) == std::string::npos) {
      const std::string more = read_some();
      if (more.empty()) break;
      all += more;
    }
    return all;
  }

  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::io_context ioc_;
  asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

inline Reply request(unsigned short port, const Send& s) {
  Client c(port);
  return c.send(s);
}

}  // namespace morvel_test
