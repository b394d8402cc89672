#pragma once
// Writing answers through a connection's writer: whole messages (what the socket takes at once goes
// straight away, the rest by a timed write), heads alone, and the chunks of a body of unknown length.

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "http/connection.hpp"
#include "http/response.hpp"

namespace morvel::http {

namespace bhttp = boost::beast::http;

// The status and fields of `res` as a head of HTTP `version` (10, 11).
bhttp::response_header<> head_of(const Response& res, unsigned version);

// Sends a whole message: as much as the socket takes at once straight away (a small answer goes
// out in one send, without arming the time-out or running a composed operation), the rest, if
// any, by the timed write, which waits for a client that reads slowly.
template <typename Body>
asio::awaitable<void> send_message(Connection& c, bhttp::response<Body>& m, const ServerOptions& o) {
  bhttp::response_serializer<Body> sr(m);
  boost::system::error_code ec;
  while (!ec && !sr.is_done()) bhttp::write_some(c.writer, sr, ec);
  if (sr.is_done()) co_return;
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) throw boost::system::system_error(ec);
  co_await bhttp::async_write(c.writer.timed(o), sr, asio::use_awaitable);
}

// A head with a length goes out like a whole small message; a chunked one by the timed write of the
// head alone.
asio::awaitable<void> write_head_only(Connection& c, bhttp::response_header<>&& h, std::optional<std::uint64_t> length,
                                      bool chunked, bool keep_alive, const ServerOptions& o);

// Each write is one HTTP chunk, or for an HTTP/1.0 client (which knows no chunks) the bytes
// themselves, the body then ending when the connection closes.
class ChunkWriter final : public BodyWriter {
 public:
  ChunkWriter(Connection& c, bool chunked, const ServerOptions& o) : c_(c), chunked_(chunked), options_(o) {}
  asio::awaitable<void> write(std::string_view data) override;
  // Whether a write was cut short (cancelled or failed midway): the body's framing is then broken.
  bool cut_short() const { return writing_; }

 private:
  Connection& c_;
  bool chunked_;
  const ServerOptions& options_;
  bool writing_ = false;
};

}  // namespace morvel::http
