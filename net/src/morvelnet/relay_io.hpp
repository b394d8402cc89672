#pragma once
// The relay's connection pieces (internal): the server connection a caller connection keeps, the
// watch that ends it when the caller leaves, and a bounded wait for a caller's next bytes.

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "morvelnet/upstream.hpp"

namespace morvelnet {

// A connection to the server, kept between the requests of one caller connection.
struct UpstreamConn {
  std::optional<boost::beast::tcp_stream> stream;
  boost::beast::flat_buffer buffer;
  bool reused = false;  // a request went over it already
  std::chrono::steady_clock::time_point last_used{};

  // Connects afresh (dropping what was there); false when the server can't be reached in time.
  boost::asio::awaitable<bool> connect(const Upstream& where, std::chrono::milliseconds limit);
  // Whether a kept connection may carry another request: used within `idle`, and neither closed by
  // the server nor holding bytes nobody asked for.
  bool fit_for_reuse(std::chrono::milliseconds idle);
  void drop();
  // Closes the connection under a pending operation, which then ends with an error; the stream
  // object stays until drop().
  void abort();
};

// Watches a caller's connection while an answer streams to it: when the caller closes it (or it
// fails), the upstream connection is closed at once, so a quiet event stream ends on the server too
// instead of at its next piece. Bytes from the caller (a pipelined request) end the watch.
class CallerWatch {
 public:
  CallerWatch(boost::asio::ip::tcp::socket& caller, UpstreamConn& up);
  ~CallerWatch();
  CallerWatch(const CallerWatch&) = delete;
  CallerWatch& operator=(const CallerWatch&) = delete;

 private:
  std::shared_ptr<bool> active_;
  boost::asio::ip::tcp::socket* caller_ = nullptr;
};

enum class Waited { readable, timed_out, failed };

// Waits until the socket has bytes to read (or its end), at most `limit`. Allocates nothing for
// the bytes themselves: an idle connection holds no buffer.
boost::asio::awaitable<Waited> readable_within(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds limit);

}  // namespace morvelnet
