// The one error document of the API: a database failure becomes 500 "internal" with SQLite's
// message alone (never the statement), logged once by the API as "request failed".

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "morvel_core/log.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/raw_http.hpp"

namespace {

namespace db = morvel_core::db;
namespace log = morvel_core::log;

// Steps one character past each hit, so overlapping ones count too: "aa" in "aaa" gives 2.
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Another connection holds the write lock, and the server's writer doesn't wait for it.
db::Connection hold_write_lock(morvel_test::AppFixture& app) {
  auto other = db::Connection::open_file((app.dir / "data" / "morvel.db").string());
  // BEGIN IMMEDIATE takes SQLite's write lock right here, where a plain BEGIN would leave it until
  // the first write. The lock stays with the returned connection until the caller rolls back, so
  // the caller must keep that connection alive over its requests.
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
  // Returning earlier would let a request reach the writer before the timeout is gone, and would
  // end the life of `done` while the coroutine still refers to it.
  done.get_future().wait();
  return other;
}

// The capture is on just around the one request, so the counts below are of that request's log
// lines.
TEST(ApiErrors, DatabaseIsLockedIsOne500WithSqlitesMessage) {
  morvel_test::AppFixture app;
  auto other = hold_write_lock(app);

  std::string captured;
  log::capture_for_tests(&captured);
  const auto r = morvel_test::request(
      app.server.port(), {"POST", "/api/inbox/unskip", {{"Content-Type", "application/json"}}, R"({"folder":"Inbox","key":""})"});
  log::capture_for_tests(nullptr);
  // The lock is given up before the checks and before the fixture is torn down, so nothing in the
  // server's shutdown has to wait for it.
  other.exec("ROLLBACK");

  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"error":{"code":"internal","message":"database is locked"}})");
  EXPECT_EQ(count(captured, "ERROR morvel::api: request failed"), 1u) << captured;
  EXPECT_EQ(count(captured, "error=\"database is locked\""), 1u) << captured;
  // The failing statement could show in the log as a "statement" field or by its SQL verb; both
  // are looked for, while the answer's body is compared whole above.
  EXPECT_EQ(captured.find("statement"), std::string::npos) << captured;
  EXPECT_EQ(captured.find("DELETE"), std::string::npos) << captured;
}

// The same document from the routes that edit one track and many. The verb looked for here is
// BEGIN, the one that opens a transaction, so a failure before the first real edit counts too.
TEST(ApiErrors, TrackEditsOverALockedDatabaseSayOnlyWhatFailed) {
  morvel_test::AppFixture app;
  auto other = hold_write_lock(app);
  const morvel_test::Send requests[] = {
      {"PATCH", "/api/tracks/t1", {{"Content-Type", "application/json"}}, R"({"rating":3})"},
      {"POST", "/api/tracks/bulk", {{"Content-Type", "application/json"}}, R"({"ids":["t1","t2"],"patch":{"liked":true}})"},
  };
  // The lock is held across the loop, so both requests meet it; it is rolled back only after the
  // second.
  for (const auto& send : requests) {
    std::string captured;
    log::capture_for_tests(&captured);
    const auto r = morvel_test::request(app.server.port(), send);
    log::capture_for_tests(nullptr);
    EXPECT_EQ(r.status, 500u) << send.target;
    EXPECT_EQ(r.body, R"({"error":{"code":"internal","message":"database is locked"}})") << send.target;
    EXPECT_EQ(captured.find("statement"), std::string::npos) << captured;
    EXPECT_EQ(captured.find("BEGIN"), std::string::npos) << captured;
  }
  other.exec("ROLLBACK");
}

TEST(ApiErrors, ARefusalKeepsTheTextAfterANul) {
  morvel_test::AppFixture app;
  const auto r = morvel_test::request(
      app.server.port(), {"PATCH", "/api/tracks/t1", {{"Content-Type", "application/json"}}, R"({"genre_code":"DNB\u0000X"})"});
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, R"({"error":{"code":"invalid","message":"no genre with code DNB\u0000X"}})");
}

TEST(ApiErrors, AClientThatLeavesIsNoServerError) {
  // Every read connection is taken, so the requests wait for one; their clients leave meanwhile.
  morvel_test::AppFixture app;
  auto& readers = app.state.database->readers_free();
  // The permits are moved into the vector to stay taken. Left in the loop variable, each would be
  // given back at the end of its round and the loop would never run dry.
  std::vector<morvel::async::Semaphore::Permit> taken;
  while (auto p = readers.try_acquire()) taken.push_back(std::move(*p));
  ASSERT_FALSE(taken.empty());
  std::string captured;
  log::capture_for_tests(&captured);
  std::vector<std::unique_ptr<morvel_test::RawConnection>> clients;
  for (const char* target : {"/api/tag-queue", "/api/inbox/destinations", "/api/tracks"}) {
    clients.push_back(std::make_unique<morvel_test::RawConnection>(app.server.port()));
    ASSERT_TRUE(clients.back()->send(std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // Waiting after each send makes the count exact: 1, then 2, then 3 waiters, so a route that
    // never asks for a reader is named in the failure.
    ASSERT_TRUE(morvel_test::eventually([&] { return readers.waiting() == clients.size(); })) << target;
  }
  clients.clear();
  // Each request's wait ends when the server finds its client gone.
  ASSERT_TRUE(morvel_test::eventually([&] { return readers.waiting() == 0; }));
  // The permits go back only once nobody waits. Given back earlier, they could let an abandoned
  // request run to its end instead of being cancelled.
  taken.clear();
  // A new request must get a reader again, which shows that the cancelled waits kept none. The
  // capture is still on, so its log is checked as well.
  const auto after = app.get("/api/tag-queue");
  log::capture_for_tests(nullptr);
  EXPECT_EQ(after.status, 200u);
  EXPECT_EQ(captured.find("ERROR"), std::string::npos) << captured;
  EXPECT_EQ(captured.find("Operation canceled"), std::string::npos) << captured;
}

}  // namespace
