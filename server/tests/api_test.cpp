// The application's route rules: the API's not-found fallback, 405 with Allow, HEAD on GET routes,
// authentication before routing, and the web client's files on every other path without it.

#include <gtest/gtest.h>

#include "support/app_fixture.hpp"

namespace {

using morvel_test::Send;

TEST(Routes, ApiPathsWithoutARouteMethodsAndHead) {
  morvel_test::AppFixture app;
  const auto port = app.server.port();
  const std::string not_found = R"({"error":{"code":"not_found","message":"No such API route."}})";
  for (const std::string target : {"/api/nothing-here", "/api/me/", "/api", "/api/", "/api/jobs/"}) {
    const auto r = app.get(target);
    EXPECT_EQ(r.status, 404u) << target;
    EXPECT_EQ(r.body, not_found) << target;
    EXPECT_EQ(r.header("content-type"), "application/json") << target;
  }
  EXPECT_EQ(morvel_test::request(port, Send{"POST", "/api/nothing-here", {}, std::string("{}")}).body, not_found);

  const auto post = morvel_test::request(port, Send{"POST", "/api/me", {}, std::nullopt});
  EXPECT_EQ(post.status, 405u);
  EXPECT_EQ(post.header("allow"), "GET,HEAD");

  const auto get = app.get("/api/me");
  const auto head = morvel_test::request(port, Send{"HEAD", "/api/me", {}, std::nullopt});
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
}

TEST(Routes, AuthenticationGuardsTheApiOnly) {
  morvel_test::AppFixture app;
  const std::pair<std::string, std::string> relayed{"X-Forwarded-For", "100.64.0.9"};
  // Unknown or known, an "/api" path from a relay without a login is refused.
  EXPECT_EQ(app.get("/api/nothing-here", {relayed}).status, 403u);
  EXPECT_EQ(morvel_test::request(app.server.port(), Send{"POST", "/api/me", {relayed}, std::nullopt}).status, 403u);
  // The web client's files are served to anybody, any method.
  for (const std::string method : {"GET", "POST", "DELETE"}) {
    const auto r = morvel_test::request(app.server.port(), Send{method, "/inbox?x=1", {relayed}, std::nullopt});
    EXPECT_EQ(r.status, 200u) << method;
    EXPECT_EQ(r.header("content-type").substr(0, 9), "text/html") << method;
  }
  EXPECT_EQ(app.get("/apix").status, 200u);  // not under "/api"
}

}  // namespace
