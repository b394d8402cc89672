// The one error document of the API: a database failure becomes 500 "internal" with SQLite's
// message alone (never the statement), logged once by the API as "request failed".

#include <gtest/gtest.h>

#include "morvel_core/log.hpp"
#include "support/app_fixture.hpp"

namespace {

namespace db = morvel_core::db;
namespace log = morvel_core::log;

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(ApiErrors, DatabaseIsLockedIsOne500WithSqlitesMessage) {
  morvel_test::AppFixture app;
  // Another connection holds the write lock, and the server's writer doesn't wait for it.
  auto other = db::Connection::open_file((app.dir / "data" / "morvel.db").string());
  other.exec("BEGIN IMMEDIATE");
  morvel::async::blocking_pool();
  std::promise<void> done;
  boost::asio::co_spawn(
      app.server.io(),
      [&]() -> boost::asio::awaitable<void> {
        co_await app.state.db([](db::Connection& c) { c.exec("PRAGMA busy_timeout = 0"); });
        done.set_value();
      },
      boost::asio::detached);
  done.get_future().wait();

  std::string captured;
  log::capture_for_tests(&captured);
  const auto r = morvel_test::request(
      app.server.port(), {"POST", "/api/inbox/unskip", {{"Content-Type", "application/json"}}, R"({"folder":"Inbox","key":""})"});
  log::capture_for_tests(nullptr);
  other.exec("ROLLBACK");

  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"error":{"code":"internal","message":"database is locked"}})");
  EXPECT_EQ(count(captured, "ERROR morvel::api: request failed"), 1u) << captured;
  EXPECT_EQ(count(captured, "error=\"database is locked\""), 1u) << captured;
  EXPECT_EQ(captured.find("statement"), std::string::npos) << captured;
  EXPECT_EQ(captured.find("DELETE"), std::string::npos) << captured;
}

}  // namespace
