// Files with byte ranges and date conditions, streamed over real HTTP.

#include <gtest/gtest.h>

#include <fstream>

#include "http/file_response.hpp"
#include "http/router.hpp"
#include "support/http_test_server.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace morvel::http;
using morvel_test::Send;
using morvel_test::TestServer;
namespace asio = boost::asio;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // Seven letters further for each byte and one more every 251 bytes: it starts "aho".
  // Neighbouring bytes differ and the cycle of 26 keeps shifting, so a range that is off by a few
  // bytes doesn't match.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST(ParseRange, SingleRangesAgainstTheFileSize) {
  struct Case {
    std::string header;
    std::uint64_t size;
    // Holds either the range to send or the reason why there is none: `unsatisfiable` leads to a
    // 416, `whole_file` to the full answer.
    std::variant<ByteRange, NoRange> want;
  };
  // Both ends are inclusive, and an end beyond the file is clipped, so 500-5000 of 1000 bytes is
  // 500-999. A suffix longer than the file means all of it. 9223372036854775807, the largest
  // signed 64-bit number, is still read; one more makes the header unusable.
  const std::vector<Case> cases = {
      {"bytes=0-1", 1000, ByteRange{0, 1}},
      {"bytes=100-199", 1000, ByteRange{100, 199}},
      {"bytes=990-", 1000, ByteRange{990, 999}},
      {"bytes=-10", 1000, ByteRange{990, 999}},
      {"bytes=-5000", 1000, ByteRange{0, 999}},
      {"bytes=500-5000", 1000, ByteRange{500, 999}},
      {"Bytes= 0-0", 1, ByteRange{0, 0}},
      {"bytes=0-9223372036854775807", 1000, ByteRange{0, 999}},
      {"bytes=1000-", 1000, NoRange::unsatisfiable},
      {"bytes=-0", 1000, NoRange::unsatisfiable},
      {"bytes=0-", 0, NoRange::unsatisfiable},
      {"bytes=5-4", 1000, NoRange::whole_file},
      {"bytes=0-9223372036854775808", 1000, NoRange::whole_file},
      {"bytes=-99999999999999999999", 1000, NoRange::whole_file},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_range(c.header, c.size), c.want) << c.header;
}

TEST(HttpDate, RoundTripsAndRefusesOtherForms) {
  // The same instant is checked in both directions, so formatting and parsing can't drift apart
  // unnoticed.
  EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  // The older form with the full weekday and a two-digit year isn't accepted, and neither is an
  // unknown month.
  EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), std::nullopt);
  EXPECT_EQ(parse_http_date("Sun, 06 Foo 1994 08:49:37 GMT"), std::nullopt);
}

// Members are built in this order: the paths need the directory, and the server comes last because
// its handler reads `dir` while requests run.
class Files : public ::testing::Test {
 protected:
  morvel_test::TempDir dir;
  std::string small = pattern(1000);
  // The extra 17 bytes leave a short last piece when the file is sent in blocks of a power of two.
  std::string large = pattern(3 * 1024 * 1024 + 17);
  std::filesystem::path small_path = dir.path() / "a.mp3";
  std::filesystem::path large_path = dir.path() / "big.flac";
  TestServer server{make_app()};

  void SetUp() override {
    // Each temporary stream closes with its statement, so both files are complete before the first
    // request.
    std::ofstream(small_path, std::ios::binary) << small;
    std::ofstream(large_path, std::ios::binary) << large;
  }

  Handler make_app() {
    Router r;
    r.get("/files/{name}", [this](Request& req) -> asio::awaitable<Response> {
      // The content type is fixed here and not derived from the name, so big.flac is served as
      // audio/mpeg too.
      co_return co_await file(req, dir.path() / req.param("name"), "audio/mpeg");
    });
    return r.handler();
  }

  morvel_test::Reply get(const std::string& name, std::vector<std::pair<std::string, std::string>> headers = {},
                         std::string method = "GET") {
    return morvel_test::request(server.port(), Send{method, "/files/" + name, std::move(headers), std::nullopt});
  }
};

TEST_F(Files, WholeFileAndSingleRanges) {
  const auto whole = get("a.mp3");
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.body, small);
  EXPECT_EQ(whole.header("content-length"), "1000");
  EXPECT_EQ(whole.header("accept-ranges"), "bytes");
  EXPECT_EQ(whole.header("content-type"), "audio/mpeg");
  // The time is that of the file just written, so the test can only ask that the field is there.
  EXPECT_FALSE(whole.header("last-modified").empty());

  struct Case {
    std::string range;
    std::size_t first, length;
  };
  for (const Case& c : {Case{"bytes=0-1", 0, 2}, Case{"bytes=100-199", 100, 100}, Case{"bytes=-10", 990, 10},
                        Case{"bytes=995-", 995, 5}}) {
    const auto r = get("a.mp3", {{"Range", c.range}});
    EXPECT_EQ(r.status, 206u) << c.range;
    EXPECT_EQ(r.body, small.substr(c.first, c.length)) << c.range;
    // The last position is inclusive: 100 bytes from 100 end at 100 + 100 - 1 = 199.
    EXPECT_EQ(r.header("content-range"),
              "bytes " + std::to_string(c.first) + "-" + std::to_string(c.first + c.length - 1) + "/1000");
    EXPECT_EQ(r.header("content-length"), std::to_string(c.length));
  }

}

// Range headers that name no single range of the file: those that can't be used are ignored,
// several ranges are answered with the whole file (two Range fields too), and only a set the file
// has nothing of is refused.
TEST_F(Files, RangeHeadersWithoutASingleRange) {
  struct Case {
    std::string range;
    unsigned status;
    std::string content_range;  // for 206 and 416
    std::size_t first = 0, length = 0;
    std::string second_field = "";  // a second Range field, when not empty
  };
  // Ranges beyond the file are dropped first, so "0-1,2000-3000" leaves one range and gets a 206.
  // An empty element after a comma is skipped, but a malformed one such as "x" makes the whole
  // header ignored. Positions too large for the reader aren't wrapped around. A 416 names the
  // file's size in place of a range.
  const Case cases[] = {
      {"bytes=0-1,5-6", 200, ""},
      {"bytes=0-1,0-1", 200, ""},
      {"bytes=0-1,2000-3000", 206, "bytes 0-1/1000", 0, 2},
      {"bytes=0-1,", 206, "bytes 0-1/1000", 0, 2},
      {"items=0-9", 200, ""},
      {"bytes 0-9", 200, ""},
      {"bytes=0-18446744073709551615", 200, ""},
      {"bytes=18446744073709551616-", 200, ""},
      {"bytes=0-1,x", 200, ""},
      {"bytes=9-1", 200, ""},
      {"bytes=", 200, ""},
      {"bytes=1000-", 416, "bytes */1000"},
      {"bytes=1000-1001,-0,2000-", 416, "bytes */1000"},
      {"bytes=0-9", 200, "", 0, 0, "bytes=10-19"},
      {"bytes=0-9", 200, "", 0, 0, "bytes=0-9"},
  };
  for (const auto& c : cases) {
    if (!c.second_field.empty()) {
      // (Raw: the test client keeps one field of a name.)
      morvel_test::RawConnection raw(server.port());
      // "Connection: close" makes the server end the connection after this answer, which is what
      // lets read_to_close finish.
      ASSERT_TRUE(raw.send("GET /files/a.mp3 HTTP/1.1\r\nHost: x\r\nRange: " + c.range + "\r\nRange: " +
                           c.second_field + "\r\nConnection: close\r\n\r\n"));
      ASSERT_TRUE(raw.read_to_close(std::chrono::seconds(10)));
      EXPECT_TRUE(raw.received.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << raw.received.substr(0, 200);
      // The file must follow the blank line directly and be the last thing received, so multipart
      // framing or a partial body would fail.
      EXPECT_TRUE(raw.received.ends_with("\r\n\r\n" + small)) << c.range << ", " << c.second_field;
      continue;
    }
    const auto r = get("a.mp3", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.header("content-range"), c.content_range) << c.range;
    if (c.status == 200) {
      EXPECT_EQ(r.body, small) << c.range;
    } else if (c.status == 206) {
      EXPECT_EQ(r.body, small.substr(c.first, c.length)) << c.range;
    } else {
      EXPECT_EQ(r.body, "") << c.range;
    }
  }
}

TEST_F(Files, LargeFilesStreamInChunksAndHeadSendsNoBody) {
  const auto whole = get("big.flac");
  ASSERT_EQ(whole.status, 200u);
  EXPECT_TRUE(whole.body == large);
  // Starts 6 bytes before the first 1 MiB boundary and ends 8 bytes past the second, 1,048,591
  // bytes in all, so a mistake where pieces of that size meet would show.
  const auto tail = get("big.flac", {{"Range", "bytes=1048570-2097160"}});
  EXPECT_EQ(tail.status, 206u);
  EXPECT_TRUE(tail.body == large.substr(1048570, 2097160 - 1048570 + 1));

  morvel_test::Client c(server.port());
  const auto head = c.send({"HEAD", "/files/big.flac", {}, std::nullopt});
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-length"), std::to_string(large.size()));
  EXPECT_EQ(head.body, "");
  // Sent on the connection that just carried the HEAD. If the server had sent body bytes after
  // that head, they would be read as the start of this reply.
  EXPECT_EQ(c.send({"GET", "/files/a.mp3", {{"Range", "bytes=0-2"}}, std::nullopt}).body, small.substr(0, 3));
}

TEST_F(Files, ConditionsAndMissingFiles) {
  // The server's own date is sent back, so equality is tested: a file exactly as old as the date
  // counts as not modified for both conditions. The 1994 date is older than the file and turns
  // both results round.
  const std::string modified = get("a.mp3").header("last-modified");
  EXPECT_EQ(get("a.mp3", {{"If-Modified-Since", modified}}).status, 304u);
  EXPECT_EQ(get("a.mp3", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}).status, 200u);
  EXPECT_EQ(get("a.mp3", {{"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}).status, 412u);
  EXPECT_EQ(get("a.mp3", {{"If-Unmodified-Since", modified}}).status, 200u);
  const auto gone = get("nothing.mp3");
  // A missing file gives a bare 404 with no error document.
  EXPECT_EQ(gone.status, 404u);
  EXPECT_EQ(gone.body, "");
}

}  // namespace
