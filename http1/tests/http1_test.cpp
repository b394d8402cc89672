/*
 * Checks how a request head is read from a stream and how a parsed message is judged afterwards.
 * For the first part a second thread plays the peer over a connected pair of local sockets, while
 * the coroutine under test runs on the calling thread; the error, target and leftover bytes come
 * back together. The message tests use no socket: they put raw text straight into a parser and ask
 * about 100 Continue, draining and hop-by-hop fields. Table rows carry a description, so a failure
 * tells which case broke.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "morvel_http1/head.hpp"
#include "morvel_http1/message.hpp"

namespace morvel::http1 {
namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

// The target is filled in only when ec is clear; the leftover bytes are kept in both cases.
struct HeadRead {
  boost::system::error_code ec;
  std::string target;
  std::string left;  // what stayed in the buffer after the head
};

// Reads one request head from a socket whose peer writes `pieces` one after another and then closes
// its side (unless `close` is false); `buffered` is in the buffer before the first read.
HeadRead read_from(const std::vector<std::string>& pieces, const std::string& buffered = "", bool close = true,
                   bool ended = false, std::uint32_t limit = 8192) {
  asio::io_context io;
  local::socket ours(io), theirs(io);
  asio::local::connect_pair(ours, theirs);
  // The peer writes with blocking calls, so it needs a thread of its own while io.run() holds this
  // one. It captures locals by reference and must be joined before they go out of scope.
  std::thread writer([&] {
    for (const auto& p : pieces) asio::write(theirs, asio::buffer(p));
    // Only the sending side is shut, which the reader sees as end of stream. Without it the peer
    // stays open, so no end of stream can help a reader that asks for more than the head.
    if (close) theirs.shutdown(local::socket::shutdown_send);
  });
  boost::beast::flat_buffer buffer;
  // The copy goes into writable space, and commit then makes the same number of bytes readable.
  asio::buffer_copy(buffer.prepare(buffered.size()), asio::buffer(buffered));
  buffer.commit(buffered.size());
  http::request_parser<http::empty_body> parser;
  parser.header_limit(limit);
  // Nothing of the coroutine runs before io.run(), which returns when no work is left. By then the
  // future holds the result, and get() rethrows whatever the coroutine threw.
  auto done = asio::co_spawn(io, read_head(ours, buffer, parser, 3, ended), asio::use_future);
  io.run();
  writer.join();
  HeadRead r;
  r.ec = done.get();
  if (!r.ec) r.target = std::string(parser.get().target());
  r.left = std::string(static_cast<const char*>(buffer.data().data()), buffer.size());
  return r;
}

TEST(Http1Head, ReadsAHeadInPiecesAndLeavesTheBodyInTheBuffer) {
  const std::string head = "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n";
  // The cuts fall after "POST " and after "Host: x", just before its line end. The third piece
  // ends the head and brings two body bytes along.
  const auto split = read_from({head.substr(0, 5), head.substr(5, 20), head.substr(25) + "bo", "dy"}, "", false);
  ASSERT_FALSE(split.ec) << split.ec.message();
  EXPECT_EQ(split.target, "/a");
  // How much of the body arrives with the head depends on how the reads fall, so "", "bo" and
  // "body" all pass: the leftover only has to be a prefix of the body.
  EXPECT_EQ(std::string("body").substr(0, split.left.size()), split.left)
      << "what was read past the head stays for the body reader";

  // The peer writes nothing and stays open, and the end is said to have been read already: a
  // complete head in the buffer must still be accepted.
  const auto pipelined = read_from({}, head + "bodyGET /next HTTP/1.1\r\n", false, true);
  ASSERT_FALSE(pipelined.ec) << "a buffered head needs no read: " << pipelined.ec.message();
  EXPECT_EQ(pipelined.left, "bodyGET /next HTTP/1.1\r\n");
}

TEST(Http1Head, EndsAndBadHeadsAreTold) {
  using e = http::error;
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::string buffered;
    bool ended;
    std::uint32_t limit;
    boost::system::error_code want;
    std::optional<http::status> answer;  // for a head the parser refused
  };
  const std::string too_long = "GET / HTTP/1.1\r\nX-Long: " + std::string(600, 'a') + "\r\n\r\n";
  // Whether a byte of the head had arrived decides the error: an end with nothing buffered is
  // end_of_stream, an end after part of a head is partial_message.
  const Case cases[] = {
      {"closed before a byte", {}, "", false, 8192, e::end_of_stream, {}},
      {"closed within the head", {"GET / HTTP/1.1\r\nHo"}, "", false, 8192, e::partial_message, {}},
      {"end already read, nothing buffered", {}, "", true, 8192, e::end_of_stream, {}},
      {"end already read, half a head buffered", {}, "GET / HT", true, 8192, e::partial_message, {}},
      {"past the head limit", {too_long}, "", false, 256, e::header_limit, http::status::request_header_fields_too_large},
      {"not HTTP", {"\x01\x02 nonsense\r\n\r\n"}, "", false, 8192, e::bad_method, http::status::bad_request},
  };
  for (const auto& c : cases) {
    const auto r = read_from(c.pieces, c.buffered, true, c.ended, c.limit);
    EXPECT_EQ(r.ec, c.want) << c.what << ": " << r.ec.message();
    if (c.answer) {
      EXPECT_EQ(bad_head_status(r.ec), *c.answer) << c.what;
    }
  }
}

// A parser that has read the head of `raw`.
std::unique_ptr<http::request_parser<http::string_body>> parsed(const std::string& raw) {
  auto p = std::make_unique<http::request_parser<http::string_body>>();
  // Without eager parsing put() stops after the head, so the body still counts as unread when
  // drainable() is asked.
  p->eager(false);
  boost::system::error_code ec;
  p->put(asio::buffer(raw), ec);
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
  EXPECT_TRUE(!ec || ec == http::error::need_more) << raw << ": " << ec.message();
  return p;
}

TEST(Http1Message, WhoWaitsForContinueAndWhichBodiesAreDrained) {
  struct Case {
    const char* what;
    std::string head;
    bool expects;
    bool drainable;
  };
  // Each field passed in must end with its own line break; the last one added here is the blank
  // line that ends the head.
  const auto post = [](const std::string& version, const std::string& fields) {
    return "POST /a " + version + "\r\nHost: x\r\n" + fields + "\r\n";
  };
  // The limit itself is included: 65536 bytes are drained, 65537 are not. A client waiting for 100
  // Continue is not drained however small its body, and the expectation is matched whatever its
  // case.
  const Case cases[] = {
      {"small body", post("HTTP/1.1", "Content-Length: 10\r\n"), false, true},
      {"at the limit", post("HTTP/1.1", "Content-Length: 65536\r\n"), false, true},
      {"past the limit", post("HTTP/1.1", "Content-Length: 65537\r\n"), false, false},
      {"chunked: length unknown", post("HTTP/1.1", "Transfer-Encoding: chunked\r\n"), false, false},
      {"waits for 100", post("HTTP/1.1", "Expect: 100-Continue\r\nContent-Length: 10\r\n"), true, false},
      {"HTTP/1.0 gets no interim answer", post("HTTP/1.0", "Expect: 100-continue\r\nContent-Length: 10\r\n"), false,
       true},
      {"another expectation", post("HTTP/1.1", "Expect: something\r\nContent-Length: 10\r\n"), false, true},
  };
  for (const auto& c : cases) {
    const auto p = parsed(c.head);
    EXPECT_EQ(expects_continue(p->get().base()), c.expects) << c.what;
    EXPECT_EQ(drainable(*p), c.drainable) << c.what;
  }
  EXPECT_FALSE(drainable(*parsed(post("HTTP/1.1", "Content-Length: 0\r\n")))) << "nothing left to read";
}

TEST(Http1Message, HopByHopFieldsAndThoseConnectionNames) {
  auto p = parsed(
      "GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, X-Private, host\r\nX-Private: 1\r\nKeep-Alive: 5\r\n"
      "Upgrade: websocket\r\nTE: trailers\r\nProxy-Authorization: x\r\nTrailer: y\r\nX-Kept: 1\r\n\r\n");
  auto head = p->release().base();
  strip_hop_by_hop(head);
  // X-Private goes only because Connection names it; the others are dropped by their own names.
  for (const char* gone : {"Connection", "X-Private", "Keep-Alive", "Upgrade", "TE", "Proxy-Authorization", "Trailer"}) {
    EXPECT_EQ(head.count(gone), 0u) << gone;
  }
  EXPECT_EQ(head.count("X-Kept"), 1u);
  EXPECT_EQ(head.count("Host"), 1u) << "Connection can't take the Host away";
}

}  // namespace
}  // namespace morvel::http1
