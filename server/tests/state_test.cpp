// The shared state: the keep tag delay, the streaming window, the login checks, the database
// operation on the blocking pool, poisoned locks and events nobody listens to.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "support/app_fixture.hpp"

namespace {

namespace asio = boost::asio;
using morvel::state::AppState;
using morvel_test::ConfigOptions;
using morvel_test::StateFixture;

// Runs a coroutine on a fresh io_context and returns its result (or rethrows).
template <typename T>
T run(asio::awaitable<T> op) {
  asio::io_context ioc;
  auto future = asio::co_spawn(ioc, std::move(op), asio::use_future);
  ioc.run();
  return future.get();
}

TEST(AppState, KeepTagDelayIsAtLeastTenSeconds) {
  const std::pair<std::uint64_t, std::int64_t> cases[] = {{0, 10}, {8, 10}, {9, 11}, {300, 302}};
  for (const auto& [undo, delay] : cases) EXPECT_EQ(morvel::state::keep_tag_delay_for(undo).count(), delay) << undo;
  ConfigOptions o;
  o.edit = [](std::string& text) {
    const auto at = text.find("undo_seconds = 10");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 17, "undo_seconds = 30");
  };
  StateFixture f(o);
  EXPECT_EQ(f.state.keep_tag_delay.count(), 32);
}

TEST(AppState, StreamingWindowIsStrictlyFifteenSeconds) {
  StateFixture f;
  const auto now = morvel::state::Clock::now();
  f.state.streaming->with([&](auto& m) {
    m["recent"] = now - std::chrono::milliseconds(14'900);
    m["old"] = now - std::chrono::seconds(15);
  });
  EXPECT_TRUE(f.state.is_streaming("recent"));
  EXPECT_FALSE(f.state.is_streaming("old"));
  EXPECT_FALSE(f.state.is_streaming("never"));
}

TEST(AppState, LoginsCompareWithoutAsciiCaseOnly) {
  StateFixture f(ConfigOptions{{"alice@example.com", "\xc3\xa4nne@example.com"}, false, "", {}});
  const AppState& s = f.state;
  EXPECT_TRUE(s.is_login_allowed("ALICE@Example.COM"));
  EXPECT_FALSE(s.is_login_allowed(" alice@example.com"));
  EXPECT_TRUE(s.is_login_allowed("\xc3\xa4nne@example.com"));
  EXPECT_FALSE(s.is_login_allowed("\xc3\x84nne@example.com"));  // differs in a non-ASCII letter
  s.allow_login("ALICE@example.com");                             // configured: not added again
  s.allow_login("bob@example.com");
  s.allow_login("BOB@example.com");
  EXPECT_TRUE(s.is_login_allowed("Bob@Example.com"));
  EXPECT_EQ(s.extra_logins->read([](const auto& v) { return v; }), std::vector<std::string>{"bob@example.com"});
}

TEST(AppState, DatabaseWorkRunsOnTheBlockingPoolAndErrorsDoNotPoison) {
  StateFixture f;
  const AppState s = f.state;  // a copy shares every member
  const auto caller = std::this_thread::get_id();
  const auto worker = run(s.db([](morvel_core::db::Connection& c) {
    c.exec("CREATE TABLE t (x INTEGER)");
    return std::this_thread::get_id();
  }));
  EXPECT_NE(worker, caller);
  EXPECT_THROW(run(s.db([](morvel_core::db::Connection& c) { c.exec("INSERT INTO nowhere VALUES (1)"); })),
               morvel_core::db::DbError);
  EXPECT_EQ(run(f.state.db([](morvel_core::db::Connection& c) {
              c.exec("INSERT INTO t VALUES (7)");
              return c.changes();
            })),
            1);
}

TEST(AppState, AHolderThatBreaksOffPoisonsItsLockOnly) {
  StateFixture f;
  EXPECT_THROW(run(f.state.db([](morvel_core::db::Connection&) -> int { throw 42; })), int);
  try {
    run(f.state.db([](morvel_core::db::Connection&) { return 1; }));
    FAIL() << "the poisoned mutex was used";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "db mutex poisoned");
  }
  EXPECT_THROW(f.state.jobs->with([](auto&) { throw 1; }), int);
  try {
    f.state.jobs->read([](const auto& m) { return m.size(); });
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "jobs lock poisoned");
  }
  // The other members stay usable.
  EXPECT_FALSE(f.state.is_streaming("x"));
  EXPECT_NE(f.state.tax(), nullptr);
}

TEST(AppState, StartsEmpty) {
  StateFixture f;
  EXPECT_EQ(f.state.net->with([](const auto& n) { return n.status.state; }), "");
  EXPECT_FALSE(f.state.shutdown->is_set());
  EXPECT_EQ(f.state.tag_write->available(), 1u);
  EXPECT_EQ(f.state.stream_grace, std::chrono::seconds(15));
  EXPECT_EQ(f.state.events->capacity(), 256u);
  f.state.publish(morvel::events::Event::taxonomy_updated());  // nobody listens: dropped without error
}

}  // namespace
