#pragma once
// Test helpers for the relay: a recording upstream that stands for the Tavernel server, and a small
// client that connects from a chosen loopback address (that address decides who the stand-in node
// says the caller is).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace morvelnet::test {

// Answers by path: "/events?every=MS" an event stream with one event every MS milliseconds (2,000 by
// default) until the connection closes; "/big/N" N bytes (big_body); "/echo" the request's body; "/hang"
// nothing ever; "/refuse" with a body 413 before reading the body (and closes); anything else "ok"
// (and with "then-close" in it, the connection closed 50 ms after the answer).
// Answers "Expect: 100-continue" with 100 before reading a body. Records every request it read.
class RecordingUpstream {
 public:
  struct Seen {
    std::string method;
    std::string target;
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string header(const std::string& lower_name) const;
    std::size_t count(const std::string& lower_name) const { return headers.count(lower_name); }
  };

  explicit RecordingUpstream(std::uint16_t port = 0);
  ~RecordingUpstream();

  std::uint16_t port() const { return port_; }
  std::vector<Seen> requests() const;
  int connections() const { return connections_.load(); }
  // Event streams, and requests that never got an answer, that ended by the relay closing them.
  int streams_closed() const { return streams_closed_.load(); }
  int refused() const { return refused_.load(); }
  // Requests it could not read for a reason other than the connection's end.
  int unreadable() const { return unreadable_.load(); }
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> streams_closed_{0};
  std::atomic<int> unreadable_{0};
  std::atomic<int> refused_{0};
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  friend struct Impl;
};

struct Reply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool keep_alive = false;
};

// A blocking client connection from a loopback source address (to 127.0.0.1 or `to`).
class Client {
 public:
  Client(const std::string& source, std::uint16_t port, const std::string& to = "127.0.0.1");
  void send(const std::string& raw);
  Reply read();
  Reply request(const std::string& target, const std::string& extra_headers = "");
  // True when the relay closed the connection (reads end of stream within the time).
  bool closed_within(std::chrono::milliseconds limit);
  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// A blocking TLS client connection from a loopback source address (the relay's certificate isn't
// checked). A handshake that fails leaves its error; nothing else works then.
class TlsClient {
 public:
  TlsClient(const std::string& source, std::uint16_t port, const std::string& to = "127.0.0.1");
  ~TlsClient();
  const boost::system::error_code& handshake_error() const { return handshake_; }
  void send(const std::string& raw);
  Reply read();
  Reply request(const std::string& target, const std::string& extra_headers = "");
  // True when the relay closed the connection within the time.
  bool closed_within(std::chrono::milliseconds limit);
  // The serial number of the certificate the relay showed; -1 without one.
  long peer_serial();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  boost::system::error_code handshake_;
};

// Waits until the predicate holds or the time is up; its last value.
// The body the upstream answers to "/big/N": N bytes of a pattern that shows a piece lost, doubled
// or out of order.
std::string big_body(std::size_t size);

bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace morvelnet::test
