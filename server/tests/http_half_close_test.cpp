// A connection's bytes come from one writer: a client that pipelines its requests and ends its
// sending side while the first is being answered gets interim answers (the close watch asking
// whether it still reads) only between answers, never inside one, and each answer whole and in
// order.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "async/timers.hpp"
#include "http/file_response.hpp"
#include "http/router.hpp"
#include "support/http_test_server.hpp"
#include "support/raw_http.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace morvel::http;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// Splits `bytes` into answers framed by Content-Length, passing over the interim answers before
// each; what can't be read so is left in `rest`.
std::vector<std::string> answers_in(std::string bytes, std::string& rest) {
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  std::vector<std::string> out;
  for (;;) {
    while (bytes.starts_with(interim)) bytes.erase(0, interim.size());
    const auto head_end = bytes.find("\r\n\r\n");
    if (head_end == std::string::npos) break;
    const std::string head = bytes.substr(0, head_end + 4);
    std::size_t length = 0;
    if (const auto at = head.find("Content-Length: "); at != std::string::npos) {
      length = std::stoul(head.substr(at + 16));
    }
    if (bytes.size() < head.size() + length) break;
    out.push_back(bytes.substr(0, head.size() + length));
    bytes.erase(0, head.size() + length);
  }
  rest = bytes;
  return out;
}

TEST(OneWriter, PipelinedRequestsAndAHalfCloseGetInterimAnswersOnlyBetweenAnswersAndEveryAnswerWhole) {
  morvel_test::TempDir dir;
  std::string large(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  std::ofstream(dir.path() / "big.flac", std::ios::binary) << large;
  std::ofstream(dir.path() / "small.mp3", std::ios::binary) << "small file";

  Router r;
  // The file's answer is made only after the given milliseconds: time for the client's end to be read.
  r.get("/after/{ms}/{name}", [&](Request& req) -> asio::awaitable<Response> {
    co_await morvel::async::sleep_for(std::chrono::milliseconds(std::stoi(req.param("ms"))));
    co_return co_await file(req, dir.path() / req.param("name"), "audio/flac");
  });
  ServerOptions options;
  options.threads = 2;
  morvel_test::TestServer server(r.handler(), options);

  const struct Case {
    int ms;
    std::string name;
    int requests;
  } cases[] = {{0, "big.flac", 1}, {200, "big.flac", 1}, {200, "big.flac", 3}, {200, "small.mp3", 3},
               {0, "small.mp3", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.ms) + " ms, " + c.name + ", " + std::to_string(c.requests) + " requests");
    // A small receive buffer: the answer goes out in many sends, the client reading slowly.
    morvel_test::RawConnection conn(server.port(), 16 * 1024);
    std::string requests;
    for (int i = 0; i < c.requests; ++i) {
      requests += "GET /after/" + std::to_string(c.ms) + "/" + c.name + " HTTP/1.1\r\nHost: x\r\n\r\n";
    }
    ASSERT_TRUE(conn.send(requests));
    conn.finish_sending();
    ASSERT_TRUE(conn.read_to_close(30s));
    const std::string got = conn.received;
    std::string rest;
    const auto answers = answers_in(got, rest);
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(c.requests)) << got.substr(0, 300);
    EXPECT_EQ(rest, "");
    const std::string body = c.name == "big.flac" ? large : "small file";
    for (const auto& a : answers) {
      EXPECT_TRUE(a.starts_with("HTTP/1.1 200 OK\r\n")) << a.substr(0, 200);
      EXPECT_TRUE(a.ends_with("\r\n\r\n" + body)) << a.substr(0, 200);
    }
  }
}

// An HTTP/1.0 client may be sent no interim answer: the watch asks it whether it still reads with the
// start of its answer's status line, and only as far as every answer starts so (the version and a
// space): a status is never sent before the answer has it. So a client that half-closed and then
// closed whole while those bytes last is found gone, and one that still reads gets its answer of
// whatever status whole, after the start sent ahead.
TEST(OneWriter, AnHttp10ClientThatEndedItsSendingIsAskedOnlyWithTheVersionEveryAnswerStartsWith) {
  morvel_test::TempDir dir;
  const std::string body = "0123456789abcdefghij";
  std::ofstream(dir.path() / "song.mp3", std::ios::binary) << body;

  // Each case's handler waits until its case lets it go; whether it was cancelled meanwhile.
  constexpr std::size_t k_cases = 8;
  std::array<std::atomic<bool>, k_cases> released{};
  std::array<std::atomic<bool>, k_cases> cancelled{};
  Router r;
  r.get("/held/{case}/{what}", [&](Request& req) -> asio::awaitable<Response> {
    const std::size_t i = std::stoul(req.param("case"));
    try {
      while (!released[i]) co_await morvel::async::sleep_for(10ms);
    } catch (const boost::system::system_error&) {
      cancelled[i] = true;
      throw;
    }
    if (req.param("what") == "missing") co_return empty(404);
    if (req.param("what") == "failing") throw std::runtime_error("the work failed");
    co_return co_await file(req, dir.path() / "song.mp3", "audio/mpeg");
  });
  morvel_test::TestServer server(r.handler());

  const struct Case {
    std::string name;
    std::string method;
    std::string what;
    std::string fields;
    bool stays;         // the client reads on (else it closes whole once it has read what came)
    std::string line;   // the answer's status line
    std::string answer_body;
  } cases[k_cases] = {
      {"a plain GET", "GET", "file", "", true, "HTTP/1.0 200 OK", body},
      {"one range", "GET", "file", "Range: bytes=2-5\r\n", true, "HTTP/1.0 206 Partial Content", body.substr(2, 4)},
      {"a range past the end", "GET", "file", "Range: bytes=99999999-\r\n", true,
       "HTTP/1.0 416 Range Not Satisfiable", ""},
      {"a conditional request", "GET", "file", "If-None-Match: *\r\n", true, "HTTP/1.0 304 Not Modified", ""},
      {"an answer of another status", "GET", "missing", "", true, "HTTP/1.0 404 Not Found", ""},
      {"a failure", "GET", "failing", "", true, "HTTP/1.0 500 Internal Server Error", ""},
      {"a failure to HEAD", "HEAD", "failing", "", true, "HTTP/1.0 500 Internal Server Error", ""},
      {"a client that closes whole", "GET", "file", "", false, "", ""},
  };
  const auto run = [&](std::size_t i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    {
      morvel_test::RawConnection conn(server.port());
      ASSERT_TRUE(conn.send(c.method + " /held/" + std::to_string(i) + "/" + c.what + " HTTP/1.0\r\n" + c.fields +
                            "\r\n"));
      conn.finish_sending();
      // The first bytes of the version: the watch has found the end and asks.
      conn.read_up_to(3, 30s);
      ASSERT_EQ(conn.received, "HTT");
      if (c.stays) {
        released[i] = true;
        ASSERT_TRUE(conn.read_to_close(30s));
        const std::string& got = conn.received;
        EXPECT_EQ(got.rfind(c.line + "\r\n", 0), 0u) << got;
        if (c.line.find(" 500 ") == std::string::npos) {
          const std::string length = "\r\nContent-Length: " + std::to_string(c.answer_body.size()) + "\r\n";
          EXPECT_NE(got.find(length), std::string::npos) << got;
        }
        const auto head_end = got.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << got;
        if (c.line.find(" 500 ") != std::string::npos) {
          EXPECT_EQ(got.substr(head_end + 4).empty(), c.method == "HEAD") << got;
        } else {
          EXPECT_EQ(got.substr(head_end + 4), c.answer_body) << got;
        }
      }
      // Else it closes whole here, having read all it was sent.
    }
    if (!c.stays) {
      morvel_test::eventually([&] { return cancelled[i].load(); }, 30s, 10ms);
      EXPECT_TRUE(cancelled[i]) << "the handler kept waiting for a client that closed";
    }
  };
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < k_cases; ++i) clients.emplace_back(run, i);
  for (auto& t : clients) t.join();
}

}  // namespace
