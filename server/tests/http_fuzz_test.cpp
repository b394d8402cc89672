// Bad input over raw TCP: malformed requests each get their error status (or a clean close) and
// the server keeps serving; a bounded random fuzz of the request reader; slow and stalled
// clients do not block others and are closed by the connection time-outs.
//
// MORVEL_FUZZ_SECONDS sets how long the fuzz runs (default 3), MORVEL_FUZZ_SEED its seed
// (default: a random one, printed).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "async/timers.hpp"
#include "http/file_response.hpp"
#include "http/router.hpp"
#include "morvel_core/log.hpp"
#include "support/http_test_server.hpp"
#include "support/eventually.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace morvel::http;
using morvel_test::Exchange;
using morvel_test::RawConnection;
using morvel_test::Send;
using morvel_test::TestServer;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// Far more than the socket buffers of a connection are expected to hold, so an answer of this size
// stalls when the client doesn't read.
constexpr std::size_t k_big_response = 16 * 1024 * 1024;

// `big_file`, when given, is sent from disk at /api/bigfile.
Router make_fuzz_app(const std::filesystem::path& big_file = {}) {
  Router api;
  if (!big_file.empty()) {
    // The path is captured by copy, because the handler outlives this function's parameter.
    api.get("/bigfile", [big_file](Request& req) -> asio::awaitable<Response> {
      co_return co_await file(req, big_file, "application/octet-stream");
    });
  }
  api.get("/tracks", [](Request&) -> asio::awaitable<Response> { co_return text(200, "list"); })
      .get("/tracks/{id}",
           [](Request& req) -> asio::awaitable<Response> { co_return text(200, "track " + req.param("id")); })
      .post("/echo",
            [](Request& req) -> asio::awaitable<Response> {
              // The body is read at this point, so bad chunk framing, a body cut short and one
              // over the limit come up inside the handler. The answer is the number of bytes, not
              // the bytes.
              const std::string body = co_await req.body();
              co_return text(200, std::to_string(body.size()));
            })
      .get("/big", [](Request&) -> asio::awaitable<Response> { co_return text(200, std::string(k_big_response, 'x')); });
  Router app;
  // Targets outside the API end here. That is why the table of malformed requests expects 404 for
  // an invalid byte under /music but 400 for one in a route's parameter.
  app.nest("/api", api).fallback([](Request&) -> asio::awaitable<Response> { co_return text(404, "no such file"); });
  return app;
}

// Sets the idle and the I/O time-out alike and leaves the other options, such as the head
// time-out, at their defaults.
ServerOptions short_timeouts(std::chrono::milliseconds t) {
  ServerOptions o;
  o.idle_timeout = t;
  o.io_timeout = t;
  return o;
}

// Shows that the server still answers an ordinary request. It uses EXPECT, so a failure is
// recorded but the calling test goes on.
void expect_serving(unsigned short port) {
  const auto r = morvel_test::request(port, Send{"GET", "/api/tracks", {}, std::nullopt});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "list");
}

// Adds a valid Host and the closing blank line, so a case differs from a good request just in what
// it passes. `fields` must bring its own line ends. Cases about a missing or differing Host write
// out their whole head.
std::string head(const std::string& request_line, const std::string& fields = "") {
  return request_line + "\r\nHost: 127.0.0.1\r\n" + fields + "\r\n";
}

// ---------------------------------------------------------------------------------------------
// Malformed requests

struct BadCase {
  const char* name;
  // What the client sends, in order. Most cases are one piece; the body over the limit goes apart
  // from its head.
  std::vector<std::string> pieces;
  unsigned status;  // 0: the connection is closed without an answer
};

std::vector<BadCase> bad_cases() {
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  // One byte more than 2 MiB.
  const std::string over_limit(2 * 1024 * 1024 + 1, 'a');
  std::string many_headers;
  for (int i = 0; i < 5000; ++i) many_headers += "X-" + std::to_string(i) + ": v\r\n";
  std::string big_chunked_body;
  // 100000 is hexadecimal for 0x100000 bytes, 1 MiB, so the three chunks pass the 2 MiB limit
  // while each one is below it.
  for (int i = 0; i < 3; ++i) big_chunked_body += "100000\r\n" + std::string(0x100000, 'b') + "\r\n";
  big_chunked_body += "0\r\n\r\n";
  // The status is that of the first answer on the connection, so the pipelined case expects 200
  // for its first GET whatever the cut-off head gets. Strings with a NUL are built with an
  // explicit length (12 and 28 bytes), since otherwise they would end at the NUL. Methods are
  // case-sensitive, hence 405 for "get". A folded header line is the one odd header form here that
  // is accepted.
  return {
      {"garbage request line", {"GARBAGE\r\n\r\n"}, 400},
      {"request line with extra word", {"GET /api/tracks HTTP/1.1 extra\r\nHost: x\r\n\r\n"}, 400},
      {"missing target", {"GET HTTP/1.1\r\nHost: x\r\n\r\n"}, 400},
      {"empty method", {" /api/tracks HTTP/1.1\r\nHost: x\r\n\r\n"}, 400},
      {"bad version text", {head("GET /api/tracks HTTP/x.y")}, 400},
      {"HTTP/2.0 version", {head("GET /api/tracks HTTP/2.0")}, 400},
      {"HTTP/1.9 version", {head("GET /api/tracks HTTP/1.9")}, 400},
      {"version without minor", {head("GET /api/tracks HTTP/1")}, 400},
      {"HTTP/0.9 style line", {"GET /api/tracks\r\n\r\n"}, 400},
      {"bare LF line ends", {"GET /api/tracks HTTP/1.1\nHost: x\n\n"}, 400},
      {"header without colon", {head("GET /api/tracks HTTP/1.1", "NoColonHere\r\n")}, 400},
      {"space before colon", {head("GET /api/tracks HTTP/1.1", "X-Bad : v\r\n")}, 400},
      {"NUL in header value", {head("GET /api/tracks HTTP/1.1", std::string("X-Bad: a\0b\r\n", 12))}, 400},
      {"obs-fold continuation line", {head("GET /api/tracks HTTP/1.1", "X-Fold: a\r\n folded\r\n")}, 200},
      {"pipelined GETs and a head cut short by the client's end",
       {"GET /api/tracks HTTP/1.1\r\nHost: x\r\n\r\nGET /api/tracks/1 HTTP/1.1\r\nHost: x\r\n\r\n"
        "DELETE /api/tracks HTTP/1.1\r\nHost: 127."},
       200},
      {"two Host headers", {"GET /api/tracks HTTP/1.1\r\nHost: evil.example\r\nHost: 127.0.0.1\r\n\r\n"}, 400},
      {"two Host headers in another case", {head("GET /api/tracks HTTP/1.1", "host: 127.0.0.1\r\n")}, 400},
      {"huge header", {head("GET /api/tracks HTTP/1.1", "X-Big: " + std::string(20000, 'h') + "\r\n")}, 431},
      {"thousands of headers", {head("GET /api/tracks HTTP/1.1", many_headers)}, 431},
      {"Content-Length with Transfer-Encoding",
       {head("POST /api/echo HTTP/1.1", "Content-Length: 5\r\n" + chunked) + "5\r\nhello\r\n0\r\n\r\n"},
       400},
      {"negative Content-Length", {head("POST /api/echo HTTP/1.1", "Content-Length: -1\r\n")}, 400},
      {"overflowing Content-Length",
       {head("POST /api/echo HTTP/1.1", "Content-Length: 99999999999999999999999999\r\n")},
       400},
      {"two different Content-Lengths",
       {head("POST /api/echo HTTP/1.1", "Content-Length: 1\r\nContent-Length: 2\r\n") + "ab"},
       400},
      {"unknown transfer coding",
       {head("POST /api/echo HTTP/1.1", "Transfer-Encoding: gzip\r\n") + "abc"},
       400},
      {"non-hex chunk size", {head("POST /api/echo HTTP/1.1", chunked) + "zz\r\nhello\r\n0\r\n\r\n"}, 400},
      {"overflowing chunk size",
       {head("POST /api/echo HTTP/1.1", chunked) + "fffffffffffffffffffff\r\nhello\r\n0\r\n\r\n"},
       400},
      {"chunk shorter than its size", {head("POST /api/echo HTTP/1.1", chunked) + "10\r\nhello\r\n0\r\n\r\n"}, 400},
      {"truncated body", {head("POST /api/echo HTTP/1.1", "Content-Length: 100\r\n") + "short"}, 400},
      {"Content-Length over the limit",
       {head("POST /api/echo HTTP/1.1", "Content-Length: " + std::to_string(over_limit.size()) + "\r\n"), over_limit},
       413},
      {"chunked body over the limit", {head("POST /api/echo HTTP/1.1", chunked) + big_chunked_body}, 413},
      {"NUL in the target", {head(std::string("GET /api/tracks/a\0b HTTP/1.1", 28))}, 400},
      {"control character in the target", {head("GET /api/tracks/a\x01z HTTP/1.1")}, 400},
      {"invalid UTF-8 bytes in a parameter", {head("GET /api/tracks/\xff\xfe HTTP/1.1")}, 400},
      {"escape decoding to invalid UTF-8", {head("GET /api/tracks/%ff%fe HTTP/1.1")}, 400},
      {"escape decoding to a lone continuation byte", {head("GET /api/tracks/a%80 HTTP/1.1")}, 400},
      {"escape decoding to NUL", {head("GET /api/tracks/a%00b HTTP/1.1")}, 400},
      {"invalid UTF-8 outside the API", {head("GET /music/\xc3\x28.mp3 HTTP/1.1")}, 404},
      {"dot-dot segments", {head("GET /api/../../etc/passwd HTTP/1.1")}, 404},
      {"escaped dot-dot segments", {head("GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1")}, 404},
      {"unknown method on a route", {head("BREW /api/tracks HTTP/1.1")}, 405},
      {"lower-case method on a route", {head("get /api/tracks HTTP/1.1")}, 405},
      {"absolute-form target", {head("GET http://127.0.0.1/api/tracks HTTP/1.1")}, 200},
      {"absolute-form target with user information", {head("GET http://u@127.0.0.1/api/tracks HTTP/1.1")}, 400},
      {"absolute-form target of another scheme", {head("GET ftp://127.0.0.1/api/tracks HTTP/1.1")}, 400},
      {"HTTP/1.1 without Host", {"GET /api/tracks HTTP/1.1\r\n\r\n"}, 400},
      {"HTTP/1.0 without Host", {"GET /api/tracks HTTP/1.0\r\n\r\n"}, 200},
      {"asterisk target", {head("OPTIONS * HTTP/1.1")}, 404},
  };
}

class BadInput : public ::testing::Test {
 protected:
  // One server takes all the cases of a test in turn, so damage left by one request can show up in
  // the next.
  TestServer server{make_fuzz_app().handler(), short_timeouts(2s)};
};

TEST_F(BadInput, EachMalformedRequestGetsItsStatusAndTheServerKeepsServing) {
  for (const auto& c : bad_cases()) {
    SCOPED_TRACE(c.name);
    // Sends the pieces, ends the client's side and collects what comes back. Even a request the
    // server still waits for, such as a body cut short, must therefore lead to a close.
    const Exchange e = morvel_test::exchange(server.port(), c.pieces);
    EXPECT_TRUE(e.closed) << "the server kept the connection open after the client's end";
    EXPECT_EQ(e.status(), c.status) << e.received.substr(0, 200);
    expect_serving(server.port());
  }
}

TEST_F(BadInput, AnErrorAnswerClosesTheConnectionAndLaterRequestsAreNotRead) {
  // A pipelined good request after a malformed head must not be served on that connection.
  const Exchange e = morvel_test::exchange(
      server.port(), {"GET /api/tracks HTTP/1.1\r\nBad\r\n\r\nGET /api/tracks HTTP/1.1\r\nHost: x\r\n\r\n"});
  EXPECT_EQ(e.status(), 400u);
  // The search starts at 1 to skip the answer's own first line. A second "HTTP/1.1" would mean
  // that the pipelined request was served.
  EXPECT_EQ(e.received.find("HTTP/1.1", 1), std::string::npos) << e.received;
}

TEST_F(BadInput, TheHeadMayArriveOneByteAtATime) {
  RawConnection c(server.port());
  // Each byte is its own send, so the parser has to resume at any point, including inside an
  // escape or between CR and LF. "Connection: close" lets the read below end without waiting for a
  // time-out.
  for (const char ch : head("GET /api/tracks/%C3%A9 HTTP/1.1", "Connection: close\r\n")) {
    ASSERT_TRUE(c.send(std::string_view(&ch, 1)));
  }
  EXPECT_TRUE(c.read_to_close(5s));
  EXPECT_EQ(morvel_test::first_status(c.received), 200u);
  // The parameter arrives decoded: %C3%A9 becomes the two bytes of é.
  EXPECT_NE(c.received.find("track \xc3\xa9"), std::string::npos) << c.received;
}

// ---------------------------------------------------------------------------------------------
// Random fuzz

std::uint64_t fuzz_seed() {
  // Text that isn't a number reads as seed 0.
  if (const char* s = std::getenv("MORVEL_FUZZ_SEED")) return std::strtoull(s, nullptr, 10);
  return std::random_device{}();
}

std::chrono::milliseconds fuzz_duration() {
  // Whole seconds only. A value of 0, or text that isn't a number, gives no time at all, and the
  // fuzz test then fails because it requires at least one iteration.
  if (const char* s = std::getenv("MORVEL_FUZZ_SECONDS")) return std::chrono::milliseconds(std::atoll(s) * 1000);
  return 3s;
}

// Makes damaged requests from good ones. All its choices come from one generator, so the same seed
// and the same order of calls give the same inputs again. A new call to below() in the middle
// changes everything after it.
class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  // A number from 0 to n - 1. The case n = 0 has to be caught first, because n - 1 would wrap
  // round to the largest size_t.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  std::string mutate(std::string s, const std::vector<std::string>& seeds) {
    // One to four changes, each applied to the result of the one before, so several kinds of
    // damage can combine. A round may change nothing, for example when the string has become
    // empty.
    const std::size_t rounds = 1 + below(4);
    for (std::size_t r = 0; r < rounds; ++r) {
      switch (below(7)) {
        case 0:  // flip a bit
          if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1u << below(8));
          break;
        case 1:  // replace a byte by an interesting one
          if (!s.empty()) s[below(s.size())] = interesting();
          break;
        case 2:  // insert bytes
          // size() + 1 allows the end as a position too. What goes in is one byte repeated one to
          // eight times.
          s.insert(below(s.size() + 1), std::string(1 + below(8), interesting()));
          break;
        case 3:  // delete a run
          if (!s.empty()) {
            const std::size_t at = below(s.size());
            // The run is 1 to 16 bytes long; erase stops at the end of the string by itself.
            s.erase(at, 1 + below(16));
          }
          break;
        case 4:  // truncate
          // Leaves anything from an empty string to the whole one.
          s.resize(below(s.size() + 1));
          break;
        case 5: {  // splice with another seed
          const std::string& other = seeds[below(seeds.size())];
          // The start of this request joined to the tail of another, either of which may be empty.
          // This gives heads whose fields don't fit the body that follows.
          s = s.substr(0, below(s.size() + 1)) + other.substr(below(other.size() + 1));
          break;
        }
        default:  // repeat a slice
          if (!s.empty()) {
            const std::size_t at = below(s.size());
            const std::string slice = s.substr(at, 1 + below(64));
            // Mostly the slice is doubled in place. One time in four its first byte is inserted
            // 200 times per byte of the slice, up to 64 * 200 = 12,800 bytes, which makes very
            // long names, values or targets.
            s.insert(at, slice.size() > 0 && below(4) == 0 ? std::string(slice.size() * 200, slice[0]) : slice);
          }
          break;
      }
    }
    return s;
  }

  // Cuts `s` into random pieces, one write each.
  std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> pieces;
    std::size_t at = 0;
    while (at < s.size()) {
      // One piece in four is a single byte; the others run up to all that is left. A piece is
      // never empty and never goes past the end, so the loop ends and the pieces joined give `s`
      // again. An empty input gives no pieces.
      const std::size_t n = below(4) == 0 ? 1 : 1 + below(s.size() - at);
      pieces.push_back(s.substr(at, n));
      at += n;
    }
    return pieces;
  }

 private:
  char interesting() {
    static constexpr char k_bytes[] = {'\0', '\r', '\n', ' ', ':', '%', '/', '?', '.', '\t', '\x7f', '\x80', '\xff',
                                       '0',  '9',  'f',  'F', '-', ';', ',', '"'};
    // One time in three any byte at all, otherwise one from the list, whose members mostly
    // separate or end something in a request. sizeof is the number of entries, as a braced list
    // adds no terminating NUL.
    return below(3) == 0 ? static_cast<char>(below(256)) : k_bytes[below(sizeof k_bytes)];
  }
  std::mt19937_64 rng_;
};

std::vector<std::string> fuzz_seeds() {
  // Good requests that lead into different parts of the reader: escapes, HTTP/1.0, a body by
  // length, chunks with an extension and a trailer, an expected interim answer, pipelining, and
  // conditions. Mutations start from these because purely random bytes would seldom get past the
  // request line.
  return {
      head("GET /api/tracks HTTP/1.1", "Accept: */*\r\nUser-Agent: fuzz/1\r\n"),
      head("GET /api/tracks/%C3%A9t%C3%A9?x=1&y=%20 HTTP/1.1"),
      head("HEAD /api/tracks HTTP/1.0", "Connection: keep-alive\r\n"),
      head("POST /api/echo HTTP/1.1", "Content-Type: application/json\r\nContent-Length: 13\r\n") + "{\"a\": [1, 2]}",
      head("POST /api/echo HTTP/1.1", "Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n3;ext=1\r\nabc\r\n0\r\nTrailer: x\r\n\r\n",
      head("POST /api/echo HTTP/1.1", "Expect: 100-continue\r\nContent-Length: 4\r\n") + "body",
      head("GET /api/tracks HTTP/1.1") + head("GET /api/tracks/1 HTTP/1.1") + head("DELETE /api/tracks HTTP/1.1"),
      head("GET /index.html HTTP/1.1", "Range: bytes=0-10\r\nIf-None-Match: \"abc\"\r\n"),
  };
}

// True when `raw` is a sequence of what looks like HTTP/1.x responses (or nothing at all).
bool looks_like_answers(const std::string& raw) {
  // A close without any answer is allowed for damaged input.
  if (raw.empty()) return true;
  // 25 is the length of this interim answer. What follows it is judged in the same way, so an
  // interim answer with nothing after it passes as well.
  if (raw.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0) == 0) return looks_like_answers(raw.substr(25));
  const unsigned status = morvel_test::first_status(raw);
  // Only the first final status is looked at. Text that doesn't start with a status line gives 0
  // and fails.
  return status >= 200 && status <= 599;
}

TEST(HttpFuzz, MutatedRequestsNeverStopTheServer) {
  const std::uint64_t seed = fuzz_seed();
  const auto duration = fuzz_duration();
  // Printed before the run, so the seed is known even if the process dies in the middle.
  std::cout << "fuzzing the request reader for " << duration.count() << " ms, MORVEL_FUZZ_SEED=" << seed << "\n";
  TestServer server{make_fuzz_app().handler(), short_timeouts(2s)};
  Mutator m(seed);
  const auto seeds = fuzz_seeds();
  const auto end = std::chrono::steady_clock::now() + duration;
  std::size_t iterations = 0;
  std::map<unsigned, std::size_t> statuses;
  while (std::chrono::steady_clock::now() < end) {
    const std::string input = m.mutate(seeds[m.below(seeds.size())], seeds);
    // The input is cut by the same generator, so the seed fixes the pieces as well as the bytes.
    // How they arrive at the server still depends on timing.
    const Exchange e = morvel_test::exchange(server.port(), m.split(input));
    // Connections closed without an answer are counted under 0.
    ++statuses[e.status()];
    // Stops at the first such failure and prints the input with its control bytes escaped, so that
    // it can be made into a fixed case.
    ASSERT_TRUE(e.closed) << "no close after the client's end; seed " << seed << ", iteration " << iterations
                          << ", input: " << ::testing::PrintToString(input);
    ASSERT_TRUE(looks_like_answers(e.received))
        << "seed " << seed << ", iteration " << iterations << ", input: " << ::testing::PrintToString(input)
        << "\nanswer: " << ::testing::PrintToString(e.received.substr(0, 300));
    // An ordinary request every 25 inputs: often enough to place a failure, seldom enough to leave
    // most of the time to the fuzz.
    if (++iterations % 25 == 0) expect_serving(server.port());
    // expect_serving records a failure without ending the test, so the loop has to look for one
    // itself.
    if (::testing::Test::HasFailure()) break;
  }
  expect_serving(server.port());
  std::cout << iterations << " mutated requests; first statuses:";
  for (const auto& [status, count] : statuses) std::cout << " " << status << "x" << count;
  std::cout << "\n";
  // Guards against a run that passes because it tried nothing.
  EXPECT_GT(iterations, 0u);
}

// ---------------------------------------------------------------------------------------------
// Slow and stalled clients

using morvel_test::eventually;

// The idle, head and I/O time-outs differ, so that each test shows the one it is about.
class SlowClients : public ::testing::Test {
 protected:
  // A test recognises the time-out at work by when the close comes: 0.5 s for a head, 1 s for a
  // stalled body or write, 2.5 s for a quiet connection. Changing one of them can break the
  // margins used in the tests.
  static constexpr auto k_idle = 2500ms;
  static constexpr auto k_head = 500ms;
  static constexpr auto k_timeout = 1s;  // body reads and writes
  static ServerOptions options() {
    ServerOptions o = short_timeouts(k_timeout);
    // Has to come after short_timeouts, which has set the idle time to the I/O time-out.
    o.idle_timeout = k_idle;
    o.head_timeout = k_head;
    return o;
  }
  // Static, because it is called while the members are still being initialised. It returns once
  // the file is written and closed.
  static std::filesystem::path big_file(const morvel_test::TempDir& dir) {
    const auto path = dir.path() / "big.bin";
    std::ofstream(path, std::ios::binary) << std::string(k_big_response, 'f');
    return path;
  }
  // Has to stand before the server, whose initialiser writes the big file into this directory.
  morvel_test::TempDir dir;
  // One thread: a stalled connection must not hold up the only thread that serves others.
  TestServer server{make_fuzz_app(big_file(dir)).handler(), options(), 1};
};

TEST_F(SlowClients, HalfAHeadThenSilenceDoesNotBlockOthersAndIsClosed) {
  RawConnection stalled(server.port());
  ASSERT_TRUE(stalled.send("GET /api/tracks HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Half: ab"));
  // Waits until the server has taken the connection. Without this the next request might be served
  // before the stalled one was there to get in its way.
  ASSERT_TRUE(eventually([&] { return server.server().connections() == 1; }));
  expect_serving(server.port());
  // The bound is 5 s, ten times the head deadline, to leave room for a slow machine.
  EXPECT_TRUE(stalled.read_to_close(10 * k_head));
  // The client seeing the close isn't enough: the server must also have given up its own side of
  // the connection.
  EXPECT_TRUE(eventually([&] { return server.server().connections() == 0; }));
}

TEST_F(SlowClients, AHeadTrickledByteByByteIsCutOffByTheHeadDeadline) {
  RawConnection slow(server.port());
  // 251 bytes without the closing blank line. At 20 ms each they take about 5 s, well beyond the 2
  // s within which the cut has to come.
  const std::string head_text = "GET /api/tracks HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(200, 'y');
  const auto started = std::chrono::steady_clock::now();
  bool cut = false;
  for (std::size_t i = 0; i < head_text.size() && !cut; ++i) {
    // A close can show up either way: the send fails, or the peer's end is seen after a send that
    // still worked.
    if (!slow.send(head_text.substr(i, 1)) || slow.closed_by_peer()) cut = true;
    if (i == 2) expect_serving(server.port());
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(cut) << "the server kept reading a head that never ends";
  // Each byte came well within the idle time: only the head's own deadline ends it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, k_idle - 500ms);
}

TEST_F(SlowClients, AQuietConnectionWaitsTheIdleTimeNotTheHeadDeadline) {
  RawConnection quiet(server.port());
  ASSERT_TRUE(quiet.send(head("GET /api/tracks HTTP/1.1")));
  const auto answered = std::chrono::steady_clock::now();
  // 1.5 s of quiet is three times the head deadline but less than the idle time of 2.5 s, so the
  // connection must still be open.
  EXPECT_FALSE(quiet.read_to_close(3 * k_head)) << "a kept-alive connection was closed at the head deadline";
  EXPECT_EQ(morvel_test::first_status(quiet.received), 200u);
  EXPECT_TRUE(quiet.read_to_close(3 * k_idle)) << "an idle connection was never closed";
  // The clock was started just after sending, and 100 ms are allowed for inaccuracy, so a close
  // before 2.4 s fails.
  EXPECT_GE(std::chrono::steady_clock::now() - answered, k_idle - 100ms);
}

TEST_F(SlowClients, AStalledBodyDoesNotBlockOthersAndIsClosed) {
  RawConnection stalled(server.port());
  // 11 of the 100 announced bytes, so the handler is left waiting for the rest until the body read
  // times out after 1 s.
  ASSERT_TRUE(stalled.send(head("POST /api/echo HTTP/1.1", "Content-Length: 100\r\n") + "only a part"));
  ASSERT_TRUE(eventually([&] { return server.server().connections() == 1; }));
  expect_serving(server.port());
  EXPECT_TRUE(stalled.read_to_close(10 * k_timeout));
  EXPECT_TRUE(eventually([&] { return server.server().connections() == 0; }));
}

TEST_F(SlowClients, ABodyTrickledAfterARefusalIsCutOffByTheTimeOut) {
  // The server answers 413 at once and drains what the client still sends before closing; a
  // client that keeps trickling must not hold that drain open for good.
  RawConnection slow(server.port());
  // The announced length alone is over the limit, so the refusal needs none of the body.
  ASSERT_TRUE(slow.send(head("POST /api/echo HTTP/1.1", "Content-Length: 100000000\r\n") + "abc"));
  const auto started = std::chrono::steady_clock::now();
  bool cut = false;
  // The trickle would last at least 10 s (200 times 50 ms), longer than the 8 s allowed below, so
  // the test can't pass by running out of bytes.
  for (int i = 0; i < 200 && !cut; ++i) {
    if (!slow.send("x") || slow.closed_by_peer()) cut = true;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(cut) << "the server kept draining a body that never ends";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8 * k_timeout);
  // Collects the answer that arrived during the trickle, so that its status can be checked after
  // the cut.
  slow.read_to_close(1s);
  EXPECT_EQ(morvel_test::first_status(slow.received), 413u);
}

TEST_F(SlowClients, AClientThatNeverReadsALargeAnswerDoesNotBlockOthersAndIsClosed) {
  // The two answers are written in different ways, so each needs its own proof that a blocked
  // write is given up.
  for (const char* target : {"/api/big", "/api/bigfile"}) {  // written from memory; sent from disk
    SCOPED_TRACE(target);
    RawConnection reader_never(server.port(), 4096);
    ASSERT_TRUE(reader_never.send(head(std::string("GET ") + target + " HTTP/1.1")));
    ASSERT_TRUE(eventually([&] { return server.server().connections() == 1; }));
    std::this_thread::sleep_for(200ms);  // the answer fills the socket buffers and its write waits
    // With a single server thread these would hang if the stalled write blocked the thread instead
    // of suspending its coroutine.
    for (int i = 0; i < 3; ++i) expect_serving(server.port());
    EXPECT_TRUE(eventually([&] { return server.server().connections() == 0; }, 10 * k_timeout, 10ms))
        << "the server still waits to write to a client that does not read";
    // What did arrive is a cut-off answer, not a complete one.
    reader_never.read_to_close(5s);
    // The head left before the write got stuck, so the status is still 200 and the missing bytes
    // are the only sign of the failure.
    EXPECT_EQ(morvel_test::first_status(reader_never.received), 200u);
    EXPECT_LT(reader_never.received.size(), k_big_response);
  }
}

TEST_F(SlowClients, AFileReaderThatPausesForLessThanTheTimeOutIsNeverCutOff) {
  // Each wait for room is bounded, not the transfer: pauses shorter than the time-out, adding up
  // to several of it, keep the connection.
  RawConnection slow(server.port(), 4096);
  ASSERT_TRUE(slow.send(head("GET /api/bigfile HTTP/1.1")));
  // Six pauses of 600 ms make 3.6 s, more than three time-outs, while each one stays below 1 s.
  // The reads take 768 KiB of the 16 MiB, so the transfer can't have finished by the end of the
  // loop.
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(slow.read_up_to(128 * 1024, 5s), 128u * 1024) << "pause " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(k_timeout) * 6 / 10);
  }
  // (The client can't tell: a cut connection still delivers what the server had queued.)
  EXPECT_EQ(server.server().connections(), 1u) << "the server gave up on a reader that kept reading";
  EXPECT_EQ(morvel_test::first_status(slow.received), 200u);
}

// ---------------------------------------------------------------------------------------------
// Connection limits

// On the executor given to the server (0), and with each of its own loops accepting (3).
class ConnectionCap : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ConnectionCap, AcceptingPausesAtTheCapAndResumesWhenOneCloses) {
  ServerOptions o;
  o.max_connections = 2;
  o.threads = GetParam();
  TestServer server{make_fuzz_app().handler(), o};
  // Held by pointer so that it can be closed in the middle of the test, while `second` stays open
  // to the end.
  auto first = std::make_unique<RawConnection>(server.port());
  RawConnection second(server.port());
  for (auto* c : {first.get(), &second}) {
    ASSERT_TRUE(c->send(head("GET /api/tracks HTTP/1.1")));
    // Reads just the 12 characters up to the status. Having both answers shows that both
    // connections were accepted, and being kept alive they go on filling the cap of 2.
    c->read_up_to(std::string_view("HTTP/1.1 200").size(), 5s);
    ASSERT_EQ(morvel_test::first_status(c->received), 200u);
  }
  RawConnection third(server.port());  // queued by the system, not accepted
  // Connecting and sending work even though the server hasn't accepted: the system completes the
  // handshake and keeps the bytes until then.
  ASSERT_TRUE(third.send(head("GET /api/tracks HTTP/1.1")));
  third.read_to_close(300ms);
  EXPECT_EQ(third.received, "");
  EXPECT_EQ(server.server().connections(), 2u);
  // Closing this one frees a place, and the request already waiting on `third` has to be answered
  // without being sent again.
  first.reset();
  // The result isn't checked, because the connection is kept alive and may well outlast the wait.
  // What counts is the status received.
  third.read_to_close(3s);
  EXPECT_EQ(morvel_test::first_status(third.received), 200u);
}

INSTANTIATE_TEST_SUITE_P(Loops, ConnectionCap, ::testing::Values(std::size_t{0}, std::size_t{3}));

// Lets the process open no new descriptor until it goes.
class NoNewDescriptors {
 public:
  NoNewDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // dup returns the lowest free number, and closing it frees that number again. The soft limit
    // is one above the highest number allowed, so if 12 is the lowest free one, a limit of 12
    // keeps 0 to 11 and leaves nothing for a new descriptor. Those already open keep working.
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &tight);
  }
  // Only the soft limit was lowered, so the process may raise it again without special rights.
  ~NoNewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  // A copy would put the saved limit back when it was destroyed, while the original was still
  // meant to hold it down.
  NoNewDescriptors(const NoNewDescriptors&) = delete;
  NoNewDescriptors& operator=(const NoNewDescriptors&) = delete;

 private:
  rlimit saved_{};
};

TEST(ConnectionLimit, RunningOutOfDescriptorsWaitsInsteadOfSpinning) {
  TestServer server{make_fuzz_app().handler()};
  // What runs while descriptors are out runs once before: the sanitizers' check of a first
  // virtual call needs descriptors of its own.
  expect_serving(server.port());
  asio::co_spawn(asio::make_strand(server.io()), morvel::async::with_timeout(morvel::async::sleep_for(1s), 1ms),
                 asio::use_future)
      .get();
  (void)boost::system::error_code(EMFILE, boost::system::system_category()).message();
  // The client's socket is made before the limit takes hold, as it needs a descriptor itself.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string logged;
  // Capturing starts before descriptors run out, so the first warning can't be missed. Both the
  // capture and the filter are global and are put back further down.
  morvel_core::log::capture_for_tests(&logged);
  morvel_core::log::set_filter("morvel::http=info");
  morvel_core::log::info("morvel::http", "descriptors run out now");
  {
    NoNewDescriptors limit;
    // Succeeds although the server can't accept: the system completes the handshake, and connect
    // uses the descriptor that already exists.
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_TRUE(eventually([&] { return server.server().accept_failures() > 0; }));
    // Counted from the first failure, the tries come at about 50, 150 and 350 ms, with the next at
    // 750 ms. That makes some four failures in this time, where a loop without pauses would reach
    // a great many.
    std::this_thread::sleep_for(600ms);
  }
  // Tried again after 50, 100, 200, 400 ms...: a handful of tries, one warning.
  EXPECT_LE(server.server().accept_failures(), 8u);
  const std::string req = head("GET /api/tracks HTTP/1.1");
  // MSG_NOSIGNAL turns a closed connection into an error result, where SIGPIPE would end the whole
  // test process.
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  pollfd p{fd, POLLIN, 0};
  // The limit is back, but the server may still be in its last pause, so up to 5 s are allowed for
  // the answer.
  EXPECT_EQ(::poll(&p, 1, 5000), 1) << "the waiting connection was never served";
  char buf[512];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  morvel_core::log::capture_for_tests(nullptr);
  morvel_core::log::set_filter("");
  // A failed or empty read becomes an empty text, which has no status and so fails the comparison.
  EXPECT_EQ(morvel_test::first_status(std::string_view(buf, n > 0 ? static_cast<std::size_t>(n) : 0)), 200u);
  std::size_t warnings = 0;
  // Counts each occurrence by searching on from one character past the last. The repeated failures
  // must have given a single warning, followed by one note of recovery.
  for (std::size_t at = logged.find("accepting a connection failed"); at != std::string::npos;
       at = logged.find("accepting a connection failed", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << logged;
  EXPECT_NE(logged.find("accepting connections again"), std::string::npos) << logged;
}

}  // namespace
