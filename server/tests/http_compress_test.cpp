// JSON answers compressed as the request accepts, streamed as chunks; everything else as it is.

#include <gtest/gtest.h>

#include <brotli/decode.h>
#include <zlib.h>

#include <fstream>

#include "http/compress.hpp"
#include "http/file_response.hpp"
#include "http/router.hpp"
#include "http/sse.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace morvel::http;
using morvel_test::Send;
using morvel_test::TestServer;
namespace asio = boost::asio;

// A JSON array of `n` track-like objects: repetitive, as a track list is.
std::string json_list(std::size_t n) {
  // The ids step by 7919 and the artists repeat after 97 objects, so the text compresses well
  // without being one repeated block. With n = 2 the ids are "0" and "7919"; with n = 0 the result
  // is "[]".
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) s += ',';
    s += R"({"id":")" + std::to_string(i * 7919) + R"(","artist":"Artist )" + std::to_string(i % 97) +
         R"(","title":"Title )" + std::to_string(i) + R"(","energy":3,"labels":["vocal"]})";
  }
  return s + "]";
}

std::string gunzip(const std::string& in) {
  z_stream z{};
  // 15 asks for the largest window and the added 16 makes zlib expect a gzip header and trailer,
  // so a bare zlib or deflate stream fails here.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  // Ends on the first result other than Z_OK. A complete stream gives Z_STREAM_END; one cut short
  // runs out of input and gives an error code, which the check after the loop reports.
  while (rc == Z_OK) {
    char buf[16384];
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // avail_out is the room left unused, so the difference is what this round produced.
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END) << "a complete gzip stream";
  return out;
}

std::string unbrotli(const std::string& in) {
  // The one-shot decoder needs room for the whole result up front. 16 MiB is well above the
  // largest body here, about 3 MiB. `size` goes in as the capacity and comes back as the decoded
  // length.
  std::string out(16 * 1024 * 1024, '\0');
  std::size_t size = out.size();
  EXPECT_EQ(BrotliDecoderDecompress(in.size(), reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  out.resize(size);
  return out;
}

// Undoes whichever coding the reply names, so that a test can compare bodies without knowing which
// one was chosen. Any other value returns the body unchanged.
std::string decoded(const morvel_test::Reply& r) {
  const std::string coding = r.header("content-encoding");
  if (coding == "gzip") return gunzip(r.body);
  if (coding == "br") return unbrotli(r.body);
  return r.body;
}

// The handlers capture `this` and read the bodies while requests run. The server is therefore the
// last member: it is built after the strings and the directory, and destroyed before them.
class Compress : public ::testing::Test {
 protected:
  morvel_test::TempDir dir;
  const std::string large = json_list(40'000);  // about 3 MiB: many pieces
  const std::string medium = json_list(60);     // a few KiB: one piece
  const std::string small = std::string(R"({"a":")") + std::string(1000, 'x') + "\"}";  // 1,008 bytes
  TestServer server{make_app()};

  // The temporary stream closes at the end of the statement, so the file is complete before a test
  // body sends its first request.
  void SetUp() override { std::ofstream(dir.path() / "big.json", std::ios::binary) << large; }

  Handler make_app() {
    Router r;
    r.get("/large", [this](Request&) -> asio::awaitable<Response> { co_return json_text(200, large); });
    r.get("/medium", [this](Request&) -> asio::awaitable<Response> { co_return json_text(404, medium); });
    r.get("/small", [this](Request&) -> asio::awaitable<Response> { co_return json_text(200, small); });
    r.get("/text", [this](Request&) -> asio::awaitable<Response> { co_return text(200, large); });
    r.get("/tagged", [this](Request&) -> asio::awaitable<Response> {
      Response res = json_text(200, medium);
      res.headers.add("ETag", "\"v1\"");
      co_return res;
    });
    r.get("/file", [this](Request& req) -> asio::awaitable<Response> {
      co_return co_await file(req, dir.path() / "big.json", "application/json");
    });
    r.get("/events", [this](Request&) -> asio::awaitable<Response> {
      // The source is asked again after its first event, and this flag makes the second call end
      // the stream. It sits behind a shared pointer so that the lambda can change it without being
      // mutable and copies of it agree.
      auto sent = std::make_shared<bool>(false);
      co_return sse([this, sent]() -> asio::awaitable<std::optional<std::string>> {
        if (*sent) co_return std::nullopt;
        *sent = true;
        co_return medium;
      });
    });
    return r.handler();
  }

  morvel_test::Reply get(const std::string& path, const std::string& accept, const std::string& method = "GET") {
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty `accept` leaves the header out altogether, which is a different request from one
    // with an empty value.
    if (!accept.empty()) headers.emplace_back("Accept-Encoding", accept);
    return morvel_test::request(server.port(), Send{method, path, std::move(headers), std::nullopt});
  }
};

TEST_F(Compress, JsonAnswersFollowTheAcceptedCodings) {
  struct Case {
    std::string path, accept, coding;
    bool varies;
  };
  // The higher weight wins: in "br;q=0.5, gzip" gzip counts as 1 and beats 0.5. At equal weights
  // brotli is taken. A coding's own entry overrides the wildcard, so "*;q=0.2, br;q=0" leaves
  // gzip.
  for (const Case& c : {
           Case{"/large", "gzip, deflate, br", "br", true},
           Case{"/large", "gzip, deflate", "gzip", true},
           Case{"/large", "br;q=0.5, gzip", "gzip", true},
           Case{"/large", "br, gzip;q=0", "br", true},
           Case{"/large", "*", "br", true},
           Case{"/large", "*;q=0.2, br;q=0", "gzip", true},
           Case{"/large", "", "", true},  // no header: none accepted
           Case{"/large", "identity", "", true},
           Case{"/large", "deflate, zstd", "", true},
           Case{"/large", "gzip;q=0, br;q=0", "", true},
           Case{"/medium", "gzip", "gzip", true},  // an error document too
           Case{"/small", "gzip, br", "", false},  // 1 KiB or less goes as it is
           Case{"/text", "gzip, br", "", false},   // only JSON
           Case{"/tagged", "gzip, br", "", false},  // a validator stays true to the bytes
           Case{"/file", "gzip, br", "", false},   // files keep their ranges and ETags
           Case{"/events", "gzip, br", "", false},
       }) {
    const auto r = get(c.path, c.accept);
    const std::string name = c.path + " [" + c.accept + "]";
    EXPECT_EQ(r.header("content-encoding"), c.coding) << name;
    // Vary is expected wherever the request header could have changed the answer, even if this one
    // went out uncompressed. Otherwise a cache could hand the plain form to every client, or the
    // compressed one to a client that can't read it.
    EXPECT_EQ(r.header("vary"), c.varies ? "Accept-Encoding" : "") << name;
    const std::string& want = c.path == "/medium" || c.path == "/tagged" || c.path == "/events" ? medium
                              : c.path == "/small"                                             ? small
                                                                                               : large;
    // The event stream wraps the text in its own framing, so the text is searched for inside the
    // body. It is found in one piece because the list contains no line break.
    if (c.path == "/events") {
      EXPECT_NE(r.body.find(want), std::string::npos) << name;
    } else {
      // Compared as a bool, so that a mismatch prints the case name and not megabytes of JSON.
      EXPECT_TRUE(decoded(r) == want) << name;
    }
    if (!c.coding.empty()) {
      // The compressed size isn't known when the head goes out, so no length may be announced.
      EXPECT_FALSE(r.has("content-length")) << name;
      EXPECT_LT(r.body.size(), want.size() / 4) << name;
    }
  }
  EXPECT_EQ(get("/tagged", "gzip").header("etag"), "\"v1\"");
  EXPECT_EQ(get("/file", "gzip").header("etag"), get("/file", "").header("etag"));
}

TEST_F(Compress, HeadAndKeepAliveMatchTheGet) {
  // One connection carries every request of this test. Stray bytes after a HEAD answer or a
  // wrongly ended chunked body would spoil the reply that follows.
  morvel_test::Client c(server.port());
  for (const std::string accept : {"gzip", "br", ""}) {
    const auto head = c.send({"HEAD", "/large", {{"Accept-Encoding", accept}}, std::nullopt});
    const auto got = c.send({"GET", "/large", {{"Accept-Encoding", accept}}, std::nullopt});
    EXPECT_EQ(head.status, 200u) << accept;
    EXPECT_EQ(head.body, "") << accept;
    EXPECT_EQ(head.header("content-encoding"), got.header("content-encoding")) << accept;
    EXPECT_EQ(head.header("content-length"), got.header("content-length")) << accept;
    EXPECT_EQ(head.header("transfer-encoding"), got.header("transfer-encoding")) << accept;
    EXPECT_TRUE(got.keep_alive) << accept;
    EXPECT_TRUE(decoded(got) == large) << accept;
  }
  // The connection still serves after compressed answers of one piece and of many.
  const auto medium_reply = c.send({"GET", "/medium", {{"Accept-Encoding", "gzip"}}, std::nullopt});
  EXPECT_EQ(decoded(medium_reply), medium);
  EXPECT_EQ(c.send({"GET", "/small", {}, std::nullopt}).body, small);
}

TEST(CodingWeight, ReadsQualitiesAndTheWildcard) {
  struct Case {
    std::string header, coding;
    int want;
  };
  // Weights are in thousandths, so q=0.125 gives 125 and a missing q gives 1000. Names match in
  // any case, a quality above 1 counts as 0, and a named coding goes before the wildcard.
  for (const Case& c : {Case{"gzip", "gzip", 1000}, Case{"GZIP;q=0.5", "gzip", 500}, Case{"br;q=0", "br", 0},
                        Case{"*;q=0.3", "br", 300}, Case{"gzip, *;q=0.3", "gzip", 1000}, Case{"deflate", "gzip", 0},
                        Case{"gzip;q=2", "gzip", 0}, Case{"gzip; q=0.125", "gzip", 125}, Case{"", "gzip", 0}}) {
    EXPECT_EQ(coding_weight(c.header, c.coding), c.want) << c.header << " / " << c.coding;
  }
}

}  // namespace
