#pragma once
// One caller connection of the relay, step by step (internal to the relay): reading a request's
// head (relay_head.cpp), choosing the server connection and passing the request and its body on
// (relay_exchange.cpp), passing the answer back (relay_answer.cpp). The connection's loop, its time
// limits, the caller's identity and the relay's own short answers are in relay_session.cpp. Each
// step's file instantiates its members for both kinds of caller stream (plain and TLS).

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "morvel_http1/head.hpp"
#include "morvel_http1/message.hpp"
#include "morvelnet/node.hpp"
#include "morvelnet/relay_io.hpp"
#include "morvelnet/relay_limits.hpp"
#include "morvelnet/relay_session.hpp"
#include "morvelnet/tls_socket.hpp"

namespace morvelnet::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace http1 = morvel::http1;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using TlsStream = TlsSocket;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

inline constexpr std::uint32_t k_head_limit = 64 * 1024;
inline constexpr std::uint32_t k_upstream_head_limit = 1024 * 1024;
inline constexpr std::size_t k_piece = 64 * 1024;
inline constexpr std::size_t k_first_read = 2048;
inline constexpr std::size_t k_answer_read = 16 * 1024;

using RequestParser = http::request_parser<http::buffer_body>;
using ResponseParser = http::response_parser<http::buffer_body>;
using UpstreamRequest = http::request<http::buffer_body>;

// Beast's "give me another buffer", which a piece-by-piece read or write ends with.
inline bool ignorable(const error_code& ec) { return ec == http::error::need_buffer; }

// Takes the serialized head of a message out of its serializer (which then goes on with the body).
template <bool isRequest>
void take_head(http::serializer<isRequest, http::buffer_body>& sr, std::string& out) {
  sr.split(true);
  error_code ec;
  while (!ec && !sr.is_header_done()) {
    std::size_t n = 0;
    sr.next(ec, [&](error_code&, const auto& buffers) {
      for (const auto b : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
    });
    sr.consume(n);
  }
}

// The caller's identity. A lookup that may block (a call to the daemon) runs on the lookup threads.
asio::awaitable<Lookup> look_up(RelayShared& shared, const tcp::endpoint& remote);

// How one relayed request went, for the caller's connection.
enum class After { next, close };

// How passing a request to the server went.
enum class Outcome { answered, unreachable, too_slow, caller_gone };

template <class Stream>
class Session {
  static constexpr bool k_plain = std::is_same_v<Stream, tcp::socket>;

 public:
  Session(Stream& caller, RelayShared& shared, tcp::endpoint remote, bool tls, std::optional<Lookup> known = {});

  // Requests relayed one after another until the connection ends.
  asio::awaitable<void> run();

 private:
  // The time limit of the step in progress has passed: the side it waits on is closed (which ends
  // the wait with an error), or, for a kept server connection unused too long, that connection.
  void expire(Step step);

  // Step 1: the next request's head. False: the connection ends (an answer was sent when the head
  // was bad).
  asio::awaitable<bool> read_head(RequestParser& rp);
  // The server's next answer head other than an interim one (a 100 counts when `want_continue`: a
  // body waits for it), within `answer`.
  asio::awaitable<error_code> read_answer_head(std::optional<ResponseParser>& answer, bool is_head,
                                               bool want_continue);

  // Relays one request whose head has been read.
  asio::awaitable<After> relay(RequestParser& rp);
  // Steps 2 and 3: a server connection, the head, and the body once the server asked for it;
  // `answer` gets the server's final answer head.
  asio::awaitable<Outcome> exchange(RequestParser& rp, UpstreamRequest& ureq, bool has_body,
                                    std::optional<ResponseParser>& answer);
  // Step 3: the caller's body to the server, piece by piece.
  asio::awaitable<Outcome> forward_body(RequestParser& rp, UpstreamRequest& ureq,
                                        http::request_serializer<http::buffer_body>& sr);

  // Step 4: the answer to the caller.
  asio::awaitable<After> relay_answer(RequestParser& rp, ResponseParser& answer, bool keep, bool body_left);
  asio::awaitable<bool> pass_sized_body(http::response_serializer<http::buffer_body>& ws, std::uint64_t length);
  asio::awaitable<bool> pass_framed_body(ResponseParser& answer, http::response<http::buffer_body>& res,
                                         http::response_serializer<http::buffer_body>& ws);
  // Whether the caller's unread body is small enough to read and drop, keeping the connection.
  bool keep_after_drain(const RequestParser& rp) const;
  // Reads and drops a small body the server didn't take; false when it is too big or can't be read.
  asio::awaitable<bool> drain_body(RequestParser& rp);

  // Reads the next piece of the caller's body into `piece`, within the body's time limit.
  asio::awaitable<error_code> read_piece(RequestParser& rp, std::vector<char>& piece);
  asio::awaitable<std::optional<Identity>> identity();
  asio::awaitable<bool> send(unsigned version, http::status status, std::string_view type, std::string body,
                             bool close);
  asio::awaitable<bool> send_text(unsigned version, http::status status, std::string body, bool close);
  // A buffer for body pieces, as big as a piece or the known length, whichever is smaller.
  std::vector<char>& piece_for(const boost::optional<std::uint64_t>& length);
  // Between requests a connection keeps only small buffers.
  void release_buffers();
  // Bytes waiting inside the TLS layer count as readable.
  bool tls_pending();

  // Writes all of `buffers` to a plain socket: at once when it takes them (no wait, no timer),
  // else waiting for room within `limit`.
  template <class Socket, class Buffers>
  asio::awaitable<error_code> write_plain(Socket& socket, const Buffers& buffers, Step step,
                                          std::chrono::milliseconds limit) {
    error_code ec;
    const std::size_t n = socket.write_some(buffers, ec);
    if (!ec && n == asio::buffer_size(buffers)) co_return ec;
    if (ec && ec != asio::error::would_block) co_return ec;
    beast::buffers_suffix<Buffers> rest(buffers);
    rest.consume(n);
    deadline_.set(step, limit);
    auto [wec, wn] = co_await asio::async_write(socket, rest, use_tuple);
    co_return wec;
  }
  template <class Buffers>
  asio::awaitable<error_code> to_caller(const Buffers& buffers) {
    if constexpr (k_plain) {
      co_return co_await write_plain(sock_, buffers, Step::caller, limits_.write);
    } else {
      deadline_.set(Step::caller, limits_.write);
      auto [ec, n] = co_await asio::async_write(caller_, buffers, use_tuple);
      co_return ec;
    }
  }

  Stream& caller_;
  tcp::socket& sock_;
  RelayShared& shared_;
  const RelayLimits& limits_;
  tcp::endpoint remote_;
  bool tls_;
  beast::flat_buffer cbuf_;
  UpstreamConn up_;
  std::vector<char> piece_;
  std::string head_out_;  // a head as it goes out
  Pipe pipe_;
  std::optional<Lookup> known_;
  bool continue_refused_ = false;  // the server answered before taking the body
  bool caller_expects_ = false;    // the caller waits for "100 Continue" before sending this request's body
  Deadline deadline_;  // last: its expiry acts on the members above
};

}  // namespace morvelnet::relay
