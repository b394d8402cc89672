// Reading what handlers ask for: JSON bodies and query strings, with the plain-text refusals;
// ApiError and unexpected failures as answers.

#include <gtest/gtest.h>

#include <atomic>

#include "http/api_error.hpp"
#include "http/query.hpp"
#include "http/router.hpp"
#include "morvel_core/log.hpp"
#include "support/http_test_server.hpp"

namespace {

using namespace morvel::http;
using morvel_test::Send;
using morvel_test::TestServer;
namespace asio = boost::asio;

struct KeepRequest {
  std::vector<std::string> ids;
  std::optional<std::string> batch;
};
void from_json(const nlohmann::json& j, KeepRequest& k) {
  // at() throws when the key is missing and get_to() when an element isn't a string; both reach
  // the client as 422.
  j.at("ids").get_to(k.ids);
  // An explicit null counts the same as a missing key, so `batch` stays empty in both cases.
  if (j.contains("batch") && !j.at("batch").is_null()) k.batch = j.at("batch").get<std::string>();
}

// Optional fields keep an absent parameter apart from an empty one: "q=" gives an empty string,
// while no q at all leaves nullopt and the handler prints "-".
struct TrackQuery {
  std::optional<std::string> q;
  std::optional<std::int64_t> limit;
  std::optional<bool> liked;
  std::optional<std::string> sort;
  std::optional<std::string> genre;
};
// A key is checked because it is read here. `genre` never appears in the answer, yet reading it is
// what gets "genre=A&genre=B" refused, while the unread `page` may come twice.
void from_query(QueryReader& r, TrackQuery& t) {
  t.q = r.text("q");
  t.limit = r.integer<std::int64_t>("limit");
  t.liked = r.flag("liked");
  // The accepted words also appear in the refusal message, in this order.
  t.sort = r.word("sort", {"newest", "name", "year"});
  t.genre = r.text("genre");
}

// Counts how often the /keep handler got past reading its body. It is atomic because the server's
// threads write it while the test reads it, and it is shared by all tests, so they compare it with
// an earlier value and not with 0.
std::atomic<int> g_keeps_run{0};

Router make_extractors_app() {
  Router api;
  api.post("/keep",
           [](Request& req) -> asio::awaitable<Response> {
             // Throws on a refused body, so the counter below moves only for requests that were
             // parsed in full.
             const auto k = co_await req.json<KeepRequest>();
             ++g_keeps_run;
             // Object keys are kept sorted by nlohmann::json, which is why the expected answers
             // list "batch" before "ids".
             co_return json(nlohmann::json{{"ids", k.ids.size()}, {"batch", k.batch.value_or("-")}});
           })
      .get("/tracks",
           [](Request& req) -> asio::awaitable<Response> {
             const auto t = req.query<TrackQuery>();
             co_return json(nlohmann::json{{"q", t.q.value_or("-")},
                                           {"limit", t.limit.value_or(-1)},
                                           {"liked", t.liked.value_or(false)},
                                           {"sort", t.sort.value_or("-")}});
           })
      .get("/missing",
           [](Request&) -> asio::awaitable<Response> {
             throw ApiError(404, "track_not_found", "No track with that id.");
             // Not reached, but a co_return is what makes this lambda a coroutine, so that the
             // exception comes out when it is awaited.
             co_return empty(200);
           })
      .get("/broken",
           [](Request&) -> asio::awaitable<Response> {
             try {
               throw std::runtime_error("database is locked");
             } catch (...) {
               // The new exception carries the "database is locked" one inside it. The quotes and
               // the line break in its message test the escaping of the answer.
               std::throw_with_nested(std::runtime_error("opening /tmp/x \"quoted\"\nline"));
             }
             co_return empty(200);
           })
      .get("/bad-utf8", [](Request&) -> asio::awaitable<Response> {
        // 0xE9 is é in Latin-1. In UTF-8 it opens a three-byte sequence that never follows here,
        // so the string can't be written as JSON unchanged.
        co_return json(nlohmann::json{{"name", std::string("caf\xe9")}});
      });
  Router app;
  app.nest("/api", api);
  return app;
}

class Extractors : public ::testing::Test {
 protected:
  TestServer server{make_extractors_app().handler()};
  // Without a content type the header isn't sent at all, which the first refusal case relies on.
  morvel_test::Reply post_keep(std::optional<std::string> content_type, std::string body) {
    Send s{"POST", "/api/keep", {}, std::move(body)};
    if (content_type) s.headers.emplace_back("Content-Type", *content_type);
    return morvel_test::request(server.port(), s);
  }
};

TEST_F(Extractors, JsonBodyRefusalsHappenBeforeTheHandlerRuns) {
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    unsigned status;
    std::string body_starts;
  };
  const int before = g_keeps_run.load();
  // The status tells the stages apart: 415 for the media type, 400 for text that isn't valid JSON
  // or UTF-8, 422 for valid JSON of the wrong shape. Duplicate keys count as wrong shape at any
  // depth; in the last case the repeated `a` is reported, not that an object stands where a string
  // belongs.
  const std::vector<Case> cases = {
      {std::nullopt, R"({"ids":[]})", 415, "Expected request with `Content-Type: application/json`"},
      {"text/plain", R"({"ids":[]})", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", "", 400, "Failed to parse the request body as JSON: "},
      {"application/json", R"({"ids":[)", 400, "Failed to parse the request body as JSON: "},
      {"application/json", "{\"ids\":[\"\xff\"]}", 400, "Failed to parse the request body as JSON: "},
      {"application/json", R"({"batch":"x"})", 422, "Failed to deserialize the JSON body into the target type: "},
      {"application/json", R"({"ids":[1]})", 422, "Failed to deserialize the JSON body into the target type: "},
      {"application/json", R"({"ids":[],"ids":["a"]})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `ids`"},
      {"application/json", R"({"ids":[{"a":1,"a":2}]})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `a`"},
  };
  for (const auto& c : cases) {
    const auto r = post_keep(c.content_type, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    // rfind from position 0 is a test for a prefix. It leaves open the parser's own detail after
    // the fixed part of the message.
    EXPECT_EQ(r.body.rfind(c.body_starts, 0), 0u) << r.body;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(g_keeps_run.load(), before);

  // The media type matches in any case and with parameters. Unknown keys are ignored, and the
  // `ids` inside `extra` is no duplicate because it belongs to another object.
  const auto ok = post_keep("Application/JSON; charset=utf-8", R"({"ids":["a","b"],"batch":null,"extra":{"ids":1}})");
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, R"({"batch":"-","ids":2})");
  // A type ending in "+json" is taken as JSON too.
  EXPECT_EQ(post_keep("application/vnd.api+json", R"({"ids":[]})").status, 200u);
}

TEST_F(Extractors, BodiesBeyondTwoMebibytesAre413) {
  // Just within the limit passes; one byte more is refused, announced or chunked.
  std::string body = R"({"ids":[],"pad":")";
  // The 2 keeps room for the closing quote and brace, so the finished body is exactly as long as
  // the limit.
  body += std::string(k_body_limit - body.size() - 2, 'x');
  body += "\"}";
  ASSERT_EQ(body.size(), k_body_limit);
  EXPECT_EQ(post_keep("application/json", body).status, 200u);
  const int before = g_keeps_run.load();
  // Inserted before the closing quote and brace, so the body stays valid JSON and its length is
  // the one reason to refuse it.
  body.insert(body.size() - 2, "x");
  const auto over = post_keep("application/json", body);
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");

  morvel_test::Client c(server.port());
  std::string chunked = "POST /api/keep HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n";
  const std::string piece(1024 * 1024, ' ');
  // 100000 is hexadecimal for 1,048,576, the size of each piece, so three chunks make 3 MiB. No
  // length is announced, so the server can find the excess only while it reads.
  for (int i = 0; i < 3; ++i) chunked += "100000\r\n" + piece + "\r\n";
  chunked += "0\r\n\r\n";
  boost::asio::write(c.socket(), boost::asio::buffer(chunked));
  EXPECT_EQ(c.read_reply().status, 413u);
  EXPECT_EQ(g_keeps_run.load(), before);
}

TEST_F(Extractors, ExpectContinueIsAnsweredWhenTheHandlerReadsTheBody) {
  morvel_test::Client c(server.port());
  const std::string body = R"({"ids":["a"]})";
  const std::string head = "POST /api/keep HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Expect: 100-continue\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  // Only the head goes out. The body is held back until the interim answer arrives, so a server
  // that waited for the body first would leave both sides waiting.
  boost::asio::write(c.socket(), boost::asio::buffer(head));
  EXPECT_EQ(c.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  boost::asio::write(c.socket(), boost::asio::buffer(body));
  const auto r = c.read_reply();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"batch":"-","ids":1})");
}

TEST_F(Extractors, ExpectContinueOnlyToHttp11AndAnUnaskedBodyEndsTheConnection) {
  const std::string body = R"({"ids":["a"]})";
  {
    morvel_test::Client c(server.port());
    const std::string request = "POST /api/keep HTTP/1.0\r\nHost: x\r\nContent-Type: application/json\r\n"
                                "Expect: 100-continue\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    // The body goes along at once, since this client has no interim answer to wait for.
    boost::asio::write(c.socket(), boost::asio::buffer(request));
    const auto head = c.read_until("\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.0 200 ", 0), 0u) << "an HTTP/1.0 client is never sent an interim answer: " << head;
  }
  // Refused before its body was asked for: the client may never send it, and what it sends next
  // must not be taken for it.
  morvel_test::Client c(server.port());
  // The route exists only for POST, so this is refused with 405 before any handler reads the body.
  const std::string head = "PUT /api/keep HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  boost::asio::write(c.socket(), boost::asio::buffer(head));
  const auto r = c.read_reply();
  EXPECT_EQ(r.status, 405u);
  // The server can't know whether the announced bytes will still come, so it can't tell where a
  // next request would begin.
  EXPECT_FALSE(r.keep_alive);
}

TEST_F(Extractors, QueryStrings) {
  struct Case {
    std::string query;
    unsigned status;
    std::string body;
  };
  // "%2B20" decodes to "+20", which reads as 20; a bare plus would have become a space, as in
  // "a+b". An integer that is empty, malformed or too large is refused, not replaced by a default.
  const std::vector<Case> cases = {
      {"", 200, R"({"liked":false,"limit":-1,"q":"-","sort":"-"})"},
      {"q=a+b%20c&limit=%2B20&liked=true&sort=name&page=2&page=3", 200,
       R"({"liked":true,"limit":20,"q":"a b c","sort":"name"})"},
      {"q=&limit=-5", 200, R"({"liked":false,"limit":-5,"q":"","sort":"-"})"},
      {"limit=ten", 400, "Failed to deserialize query string: limit: invalid digit found in string"},
      {"limit=", 400, "Failed to deserialize query string: limit: cannot parse integer from empty string"},
      {"limit=99999999999999999999", 400,
       "Failed to deserialize query string: limit: number too large to fit in target type"},
      {"liked=1", 400, "Failed to deserialize query string: liked: provided string was not `true` or `false`"},
      {"genre=A&genre=B", 400, "Failed to deserialize query string: duplicate field `genre`"},
      {"sort=artist", 400,
       "Failed to deserialize query string: sort: unknown variant `artist`, expected one of `newest`, `name`, `year`"},
  };
  for (const auto& c : cases) {
    const auto r = morvel_test::request(server.port(), {"GET", "/api/tracks?" + c.query, {}, std::nullopt});
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
}

TEST(QueryReader, IntegersFollowTheTargetTypesRange) {
  // The target type sets the limits: 127 and -128 fit in int8_t, 128 and -129 don't. For an
  // unsigned type the minus sign itself is the invalid digit, so -1 isn't reported as too small.
  const QueryReader q("a=127&b=128&c=-128&d=-129&e=-1&f=4294967295&g=-&h=%2B7");
  EXPECT_EQ(q.integer<std::int8_t>("a"), 127);
  EXPECT_EQ(q.integer<std::int8_t>("c"), -128);
  EXPECT_EQ(q.integer<std::uint32_t>("f"), 4294967295u);
  EXPECT_EQ(q.integer<int>("h"), 7);
  EXPECT_EQ(q.integer<int>("absent"), std::nullopt);
  // Runs one read and returns its refusal message, or "accepted" if nothing was thrown, so that a
  // missing refusal shows up as a text mismatch.
  const auto reason = [&](auto read) -> std::string {
    try {
      read();
    } catch (const Rejection& r) {
      return r.what();
    }
    return "accepted";
  };
  EXPECT_EQ(reason([&] { q.integer<std::int8_t>("b"); }),
            "Failed to deserialize query string: b: number too large to fit in target type");
  EXPECT_EQ(reason([&] { q.integer<std::int8_t>("d"); }),
            "Failed to deserialize query string: d: number too small to fit in target type");
  EXPECT_EQ(reason([&] { q.integer<std::uint32_t>("e"); }),
            "Failed to deserialize query string: e: invalid digit found in string");
  EXPECT_EQ(reason([&] { q.integer<int>("g"); }), "Failed to deserialize query string: g: invalid digit found in string");
  // Escapes that are malformed or cut short stay as they were written.
  EXPECT_EQ(form_decode("%zz%4"), "%zz%4");
  // C3 A9 is é in UTF-8, and the plus becomes a space.
  EXPECT_EQ(form_decode("%C3%A9+x"), "\xC3\xA9 x");
}

TEST_F(Extractors, ApiErrorsAndUnexpectedFailures) {
  const auto missing = morvel_test::request(server.port(), {"GET", "/api/missing", {}, std::nullopt});
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"error":{"code":"track_not_found","message":"No track with that id."}})");

  std::string logged;
  // The log writes into this local string until the capture is ended below, so it has to be ended
  // before the string goes out of scope.
  morvel_core::log::capture_for_tests(&logged);
  const auto broken = morvel_test::request(server.port(), {"GET", "/api/broken", {}, std::nullopt});
  morvel_core::log::capture_for_tests(nullptr);
  EXPECT_EQ(broken.status, 500u);
  // Only the outermost message, escaped as JSON.
  EXPECT_EQ(broken.body, R"({"error":{"code":"internal","message":"opening /tmp/x \"quoted\"\nline"}})");
  // The failure is logged twice: once with its cause where the exception becomes an answer, and
  // once by the HTTP layer for the 500 status.
  EXPECT_NE(logged.find("ERROR morvel::api: request failed"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("database is locked"), std::string::npos) << logged;
  EXPECT_NE(logged.find("ERROR morvel::http: response failed"), std::string::npos) << logged;
  EXPECT_NE(logged.find("Status code: 500 Internal Server Error"), std::string::npos) << logged;

  const auto replaced = morvel_test::request(server.port(), {"GET", "/api/bad-utf8", {}, std::nullopt});
  EXPECT_EQ(replaced.status, 200u);
  // EF BF BD is U+FFFD, the replacement character, put in place of the one invalid byte. The
  // request still succeeds.
  EXPECT_EQ(replaced.body, "{\"name\":\"caf\xEF\xBF\xBD\"}");
}

}  // namespace
