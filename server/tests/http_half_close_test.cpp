// A connection's bytes come from one writer: a client that pipelines its requests and ends its
// sending side while the first is being answered gets interim answers (the close watch asking
// whether it still reads) only between answers, never inside one, and each answer whole and in
// order.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "async/timers.hpp"
#include "http/file_response.hpp"
#include "http/router.hpp"
#include "support/http_test_server.hpp"
#include "support/raw_http.hpp"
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

}  // namespace
