// Routing over real HTTP: precedence of literal segments, 404, 405 with Allow, HEAD, nesting,
// layers before routing, path parameter decoding.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "http/api_error.hpp"
#include "http/router.hpp"
#include "http/trace.hpp"
#include "support/http_test_server.hpp"

namespace {

using namespace morvel::http;
using morvel_test::Send;
using morvel_test::TestServer;
namespace asio = boost::asio;

// Makes a handler that answers 200 with `what`, then " name=value" for each path parameter, so the
// body tells both which route ran and what it captured: "/api/tracks/abc" gives "track id=abc".
// The lambda is a coroutine, so `what` lives in the handler object, not in the coroutine's frame;
// the handler must outlive the call.
Handler says(std::string what) {
  return [what](Request& req) -> asio::awaitable<Response> {
    std::string body = what;
    for (const auto& [n, v] : req.params()) body += " " + n + "=" + v;
    co_return text(200, body);
  };
}

Router make_app() {
  Router api;
  api.get("/tracks", says("list"))
      .get("/tracks/{id}", says("track"))
      .patch("/tracks/{id}", says("patch"))
      .del("/tracks/{id}", says("delete"))
      .post("/tracks/bulk", says("bulk"))
      .get("/taxonomy/genres/{code}/references", says("references"))
      .get("/whoami",
           [](Request& req) -> asio::awaitable<Response> {
             // Null when no identity was set. The layer below sets "local" before any route runs,
             // so "nobody" in an answer means the layer was passed by.
             const auto* who = req.identity<std::string>();
             co_return text(200, (who ? *who : "nobody") + " of " + req.state<std::string>());
           })
      .fallback([](Request&) -> asio::awaitable<Response> {
        co_return ApiError(404, "not_found", "No such API route.").to_response();
      })
      .layer([](Request& req, const Handler& next) -> asio::awaitable<Response> {
        // Throwing before `next` is called keeps both the routes and the fallback from running;
        // the error becomes the answer.
        if (req.header("x-deny")) throw ApiError(403, "login_not_allowed", "not you");
        // Must come before `next`, since /whoami reads the identity while `next` runs.
        req.set_identity(std::string("local"));
        co_return co_await next(req);
      })
      .layer(attach_state(std::make_shared<const std::string>("state")));
  Router app;
  // The prefix matches whole segments: "/api" itself goes to the nested router and its JSON 404,
  // while "/apixyz" comes to this fallback, which answers whatever the method.
  app.nest("/api", api).fallback([](Request& req) -> asio::awaitable<Response> {
    co_return text(200, "static " + std::string(req.path()));
  });
  return app;
}

class Routing : public ::testing::Test {
 protected:
  // Each test gets a fresh fixture and so its own server; no connection or state carries over
  // between tests.
  TestServer server{make_app().handler()};
  morvel_test::Reply get(const std::string& target, std::string method = "GET",
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
    return morvel_test::request(server.port(), Send{std::move(method), target, std::move(headers), std::nullopt});
  }
};

TEST_F(Routing, LiteralSegmentsWinAndParametersMatchOneWholeSegment) {
  struct Case {
    std::string method, target;
    unsigned status;
    std::string body;
  };
  // "a%20b%2Fc" shows that the path is split before it is decoded: were %2F decoded first, there
  // would be one segment too many for "/tracks/{id}" and the fallback would answer.
  const std::vector<Case> cases = {
      {"GET", "/api/tracks", 200, "list"},
      {"GET", "/api/tracks/abc", 200, "track id=abc"},
      {"PATCH", "/api/tracks/abc", 200, "patch id=abc"},
      {"DELETE", "/api/tracks/abc", 200, "delete id=abc"},
      {"POST", "/api/tracks/bulk", 200, "bulk"},
      {"GET", "/api/taxonomy/genres/DNB.LIQ/references", 200, "references code=DNB.LIQ"},
      {"GET", "/api/tracks/a%20b%2Fc", 200, "track id=a b/c"},
      {"GET", "/api/tracks/abc?x=1", 200, "track id=abc"},
      {"GET", "/app/inbox", 200, "static /app/inbox"},
      {"POST", "/", 200, "static /"},
      {"GET", "/apixyz", 200, "static /apixyz"},
  };
  for (const auto& c : cases) {
    const auto r = get(c.target, c.method);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
}

TEST_F(Routing, UnroutedPathsGoToTheFallbackAfterTheLayer) {
  // "/api/tracks/" is neither "/tracks" nor a track with an empty id, and "/api" has no route of
  // its own.
  for (const std::string target : {"/api/nothing-here", "/api/tracks/", "/api", "/api/tracks/abc/extra"}) {
    const auto r = get(target);
    EXPECT_EQ(r.status, 404u) << target;
    EXPECT_EQ(r.body, R"({"error":{"code":"not_found","message":"No such API route."}})") << target;
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
  // The layer runs before routing, so a refused caller never learns whether a route exists.
  const auto refused = get("/api/nothing-here", "GET", {{"X-Deny", "1"}});
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body, R"({"error":{"code":"login_not_allowed","message":"not you"}})");
  EXPECT_EQ(get("/api/whoami").body, "local of state");
}

TEST_F(Routing, KnownPathWithoutTheMethodIs405WithAllow) {
  // "/tracks/{id}" has a GET and would fit "bulk", but the literal route claims the path even for
  // a method it lacks, so the answer is 405 rather than "track id=bulk".
  const auto bulk = get("/api/tracks/bulk");  // never taken for a track id
  EXPECT_EQ(bulk.status, 405u);
  EXPECT_EQ(bulk.header("allow"), "POST");
  const auto post = get("/api/tracks/abc", "POST");
  EXPECT_EQ(post.status, 405u);
  // HEAD comes with GET though no route names it. The whole string is compared, so the order of
  // the methods counts too.
  EXPECT_EQ(post.header("allow"), "GET,HEAD,PATCH,DELETE");
}

TEST_F(Routing, HeadOnGetRouteSendsTheHeadersWithoutBody) {
  // One client for both requests: a body wrongly sent after the HEAD answer would be read as the
  // start of the next one.
  morvel_test::Client c(server.port());
  const auto head = c.send({"HEAD", "/api/tracks/abc", {}, std::nullopt});
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-length"), std::to_string(std::string("track id=abc").size()));
  EXPECT_EQ(head.body, "");
  // The connection is still in step: the next answer is read whole.
  const auto next = c.send({"GET", "/api/tracks", {}, std::nullopt});
  EXPECT_EQ(next.body, "list");
}

TEST_F(Routing, PathParameterThatIsNotUtf8IsRefused) {
  // The bytes FF and FE occur in no UTF-8 text.
  const auto r = get("/api/tracks/%FF%FE");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body.rfind("Invalid URL: ", 0), 0u) << r.body;
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
}

TEST(RouterTable, MistakesAreFoundWhenTheTableIsBuilt) {
  Router r;
  r.get("/a/{id}", says("x"));
  // In turn: the same method and pattern twice, a path without its leading slash, a parameter that
  // fills only part of a segment, and a nesting prefix that ends in a slash.
  EXPECT_THROW(r.get("/a/{id}", says("y")), std::invalid_argument);
  EXPECT_THROW(r.get("a", says("y")), std::invalid_argument);
  EXPECT_THROW(r.get("/a{b}", says("y")), std::invalid_argument);
  EXPECT_THROW(r.nest("/api/", Router()), std::invalid_argument);
}

TEST(Connections, KeepAliveServesManyRequestsAndMalformedHeadsGet400) {
  TestServer server(make_app().handler());
  morvel_test::Client c(server.port());
  for (int i = 0; i < 50; ++i) ASSERT_EQ(c.send({"GET", "/api/tracks", {}, std::nullopt}).body, "list");

  // A body the handler never read: a small one is skipped and the connection stays usable.
  const auto refused = c.send({"PUT", "/api/tracks", {{"Content-Type", "application/json"}}, std::string(1000, 'x')});
  EXPECT_EQ(refused.status, 405u);
  EXPECT_TRUE(refused.keep_alive);
  EXPECT_EQ(c.send({"GET", "/api/tracks", {}, std::nullopt}).body, "list");
  // At 204800 bytes the unread body is no longer skipped: the answer still arrives, but the
  // connection ends with it, so `c` can't be used after this.
  const auto big = c.send({"PUT", "/api/tracks", {}, std::string(200 * 1024, 'x')});
  EXPECT_EQ(big.status, 405u);
  EXPECT_FALSE(big.keep_alive);

  // This context is never run, so the error has to come out of `listen` itself. `server` still
  // holds the port here.
  boost::asio::io_context ioc;
  Server second(ioc.get_executor(), make_app().handler());
  try {
    second.listen({boost::asio::ip::address_v4::loopback(), server.port()});
    ADD_FAILURE() << "a second server listened on a port in use";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Address already in use");
  }

  morvel_test::Client bad(server.port());
  // Written straight to the socket, since the request line has neither target nor version.
  boost::asio::write(bad.socket(), boost::asio::buffer(std::string("GARBAGE\r\n\r\n")));
  const std::string answer = bad.read_until("\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
}

// An answer is written at once as far as the socket takes it; a client that doesn't read meanwhile
// gets the rest later, whole and in order, on a connection that stays usable.
TEST(Connections, ALargeAnswerReachesAClientThatReadsLate) {
  std::string large(16 * 1024 * 1024, '\0');
  // The i / 4096 term shifts the pattern by one letter per 4096-byte block: offset 0 holds 'a' and
  // offset 4096 holds 'v', so swapped neighbouring blocks would show.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  Router app;
  // Held by reference: `large` is declared before the server and so outlives it.
  app.get("/large", [&large](Request&) -> asio::awaitable<Response> { co_return text(200, large); })
      .get("/small", says("small"));
  TestServer server(app.handler());
  morvel_test::Client c(server.port());
  c.write_request({"GET", "/large", {}, std::nullopt});
  // Nothing is read during this pause, so the server's sends fill the socket buffers and the rest
  // must wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto reply = c.read_reply();
  EXPECT_EQ(reply.status, 200u);
  EXPECT_TRUE(reply.keep_alive);
  EXPECT_EQ(reply.body.size(), large.size());
  // Not EXPECT_EQ, which would print megabytes of text on a mismatch.
  EXPECT_TRUE(reply.body == large);
  EXPECT_EQ(c.send({"GET", "/small", {}, std::nullopt}).body, "small");
}

TEST(Trace, LatenciesAreFixedPointMilliseconds) {
  using namespace std::chrono_literals;
  // Microseconds are padded to three digits (52 gives ".052"), and long times stay in
  // milliseconds: 75 s is "75000.000 ms".
  const std::pair<std::chrono::steady_clock::duration, std::string> cases[] = {
      {52us, "0.052 ms"}, {1234567us, "1234.567 ms"}, {75s, "75000.000 ms"}, {0us, "0.000 ms"}};
  for (const auto& [took, text] : cases) EXPECT_EQ(morvel::http::latency_text(took), text);
}

}  // namespace
