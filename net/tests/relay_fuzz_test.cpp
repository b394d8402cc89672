/*
 * Sends 300 requests pieced together from valid and broken fragments through the relay, then
 * inspects what the recording server received. The relay may refuse a request or pass it on, but
 * it must close each connection, and whatever it passes on must have one clear length and the
 * caller's real login. Checks on the server's side come after all rounds.
 */
#include <gtest/gtest.h>

#include <random>

#include "support/relay_fixture.hpp"

namespace morvelnet::test {
namespace {

using namespace std::chrono_literals;

// Pieces of request heads, many of them ambiguous about where a request ends.
const std::vector<std::string> k_starts = {"GET / HTTP/1.1\r\n", "POST /echo HTTP/1.1\r\n", "PUT /x?y=1 HTTP/1.0\r\n",
                                           "GET http://a/ HTTP/1.1\r\n", "G\x00T / HTTP/1.1\r\n",
                                           "POST /echo HTTP/1.1\n", "HEAD / HTTP/1.1\r\n", "GET /caf\xe9 HTTP/1.1\r\n"};
// Mostly harmless fields, drawn three times out of four so that enough requests stay valid.
const std::vector<std::string> k_plain_fields = {
    "Content-Length: 5\r\n", "Content-Length: 0\r\n", "Transfer-Encoding: chunked\r\n", "Connection: close\r\n",
    "Tailscale-User-Login: evil\r\n", "Accept: */*\r\n", "Connection: keep-alive\r\n"};
const std::vector<std::string> k_fields = {
    "Host: b\r\n",
    "Content-Length: 5, 5\r\n",
    "Content-Length: -1\r\n",
    "Content-Length: 99999999999999999999\r\n",
    "Content-Length : 5\r\n",
    "Transfer-Encoding: chunked\r\n",
    "Transfer-Encoding: xchunked\r\n",
    "Transfer-Encoding: chunked, identity\r\n",
    "Transfer-Encoding:\tchunked\r\n",
    "Transfer-Encoding: CHUNKED\r\n",
    " Transfer-Encoding: chunked\r\n",
    "X-Fold: a\r\n continued\r\n",
    "Connection: close\r\n",
    "Connection: Content-Length\r\n",
    "Connection: Transfer-Encoding, Host\r\n",
    "Expect: 100-continue\r\n",
    "Tailscale-User-Login: evil\r\n",
    "X: \x01\x7f\xff\r\n",
    "Bad Header\r\n",
    "\r\n",
};
// Chosen without regard to the length fields, so a body may be too short, too long, or a whole
// second request that must not slip through under the first.
const std::vector<std::string> k_bodies = {"",        "hello",         "5\r\nhello\r\n0\r\n\r\n",
                                           "0\r\n\r\n", "ffffffffffffffffff\r\n", "3;x=y\r\nabc\r\n0\r\nT: v\r\n\r\n",
                                           "GET / HTTP/1.1\r\nHost: tavernel.tail-x.ts.net\r\n\r\n"};

using RelayFuzz = RelayFixture;

TEST_F(RelayFuzz, FuzzedHeadsNeverReachTheServerAmbiguously) {
  start_relay();
  // A fixed seed makes a failing round repeatable with the same standard library.
  std::mt19937 random(20261214);
  const auto pick = [&](const std::vector<std::string>& from) {
    // Both bounds are inclusive, hence size() - 1; the list must not be empty.
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
  };
  for (int round = 0; round < 300; ++round) {
    // Even rounds alternate between the first two starts: round 0 takes index 0, round 2 takes
    // index 1. Odd rounds pick freely.
    std::string raw = round % 2 == 0 ? k_starts[round % 4 / 2] : pick(k_starts);
    // Every fifth round lacks the node's own Host.
    if (round % 5 != 0) raw += "Host: tavernel.tail-x.ts.net\r\n";
    const int fields = std::uniform_int_distribution<int>(0, 4)(random);
    for (int i = 0; i < fields; ++i) {
      raw += std::uniform_int_distribution<int>(0, 3)(random) == 0 ? pick(k_fields) : pick(k_plain_fields);
    }
    raw += "\r\n" + pick(k_bodies);
    if (round % 7 == 0) {
      // Flip a few bytes anywhere.
      for (int i = 0; i < 3; ++i) {
        raw[std::uniform_int_distribution<std::size_t>(0, raw.size() - 1)(random)] =
            static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random));
      }
    }
    Client client("127.0.0.2", port);
    client.send(raw);
    // Ends only the sending side, so an unfinished request can't keep the relay waiting for more
    // bytes.
    client.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send);
    EXPECT_TRUE(client.closed_within(3s)) << "round " << round;
  }
  ASSERT_TRUE(eventually([&] { return upstream->connections() > 0; }, 1s));
  // Without this, a relay that refused everything would pass the loop below.
  EXPECT_GT(upstream->requests().size(), 60u) << "enough of the rounds were valid requests";
  EXPECT_EQ(upstream->unreadable(), 0) << "the server never got a request it could not read";
  for (const auto& seen : upstream->requests()) {
    // With both fields present, two readers could disagree on where the body ends.
    EXPECT_LE(seen.count("content-length") + seen.count("transfer-encoding"), 1u) << seen.target;
    if (seen.count("transfer-encoding")) {
      EXPECT_EQ(seen.header("transfer-encoding"), "chunked");
    }
    EXPECT_TRUE(seen.target.starts_with("/")) << seen.target;
    EXPECT_LE(seen.count("host"), 1u);
    // The fragments include a forged login, which must have been replaced.
    EXPECT_EQ(seen.header("tailscale-user-login"), "dj@example.com");
  }
}

}  // namespace
}  // namespace morvelnet::test
