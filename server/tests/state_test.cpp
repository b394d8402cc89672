// The shared state: the keep tag delay, the streaming window, the login checks, the database
// operations (writer turns and read connections) on the blocking pool, poisoned locks and events
// nobody listens to.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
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

// Runs an io_context on a thread of its own until the test lets it go.
struct Runtime {
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::thread thread{[this] { ioc.run(); }};
  ~Runtime() {
    work.reset();
    thread.join();
    morvel::async::wait_blocking_idle(std::chrono::seconds(5));
  }
  template <typename T>
  std::future<T> spawn(asio::awaitable<T> op) {
    return asio::co_spawn(ioc, std::move(op), asio::use_future);
  }
  // Everything spawned so far has started and reached its first wait.
  void settle() {
    for (int i = 0; i < 3; ++i) asio::post(ioc, asio::use_future).get();
  }
};

TEST(AppState, WritesWaitingForTheirTurnTakeNoPoolThread) {
  StateFixture f;
  const AppState s = f.state;
  Runtime rt;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::mutex m;
  std::vector<int> order;
  std::vector<std::future<void>> writes;
  for (int i = 0; i < 32; ++i) {
    writes.push_back(rt.spawn(s.db([&, i](morvel_core::db::Connection&) {
      if (i == 0) open.wait();
      std::lock_guard lock(m);
      order.push_back(i);
    })));
  }
  rt.settle();
  // One write runs, 31 wait as suspended coroutines: the pool still serves file work at once.
  EXPECT_EQ(morvel::async::blocking_in_flight(), 1u);
  auto file_work = rt.spawn(morvel::async::blocking([] { return 7; }));
  ASSERT_EQ(file_work.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(file_work.get(), 7);
  gate.set_value();
  for (auto& w : writes) w.get();
  std::vector<int> expected(32);
  for (int i = 0; i < 32; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);  // turns are granted in the order they were asked for
}

TEST(AppState, ReadsUseTheirOwnConnectionsAndNeverWaitForTheWriter) {
  StateFixture f;
  const AppState s = f.state;
  Runtime rt;
  rt.spawn(s.db([](morvel_core::db::Connection& c) { c.exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1)"); }))
      .get();

  // The writer sits inside a transaction with a change it has not committed.
  std::promise<void> writer_in, release_writer;
  auto writer_open = release_writer.get_future().share();
  auto write = rt.spawn(s.db([&](morvel_core::db::Connection& c) {
    c.transaction([&] {
      c.exec("INSERT INTO t VALUES (2)");
      writer_in.set_value();
      writer_open.wait();
    });
  }));
  writer_in.get_future().wait();

  // A read goes ahead on its own connection, sees the last commit only, and has the writer's
  // SQL functions and the hidden-rows table that track lists use.
  auto seen = rt.spawn(s.read([](morvel_core::db::Connection& c) {
    auto st = c.prepare("SELECT COUNT(*), morvel_contains('b', 'abc') FROM t");
    st.step();
    const auto count = st.row().get<std::int64_t>(0);
    const auto contains = st.row().get<std::int64_t>(1);
    const auto page = morvel_core::db::list_tracks(c, {});
    return std::tuple(count, contains, page.total);
  }));
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "a read waited for the writer";
  EXPECT_EQ(seen.get(), std::tuple(std::int64_t{1}, std::int64_t{1}, std::uint32_t{0}));
  // A read connection changes nothing.
  EXPECT_THROW(rt.spawn(s.read([](morvel_core::db::Connection& c) { c.exec("INSERT INTO t VALUES (3)"); })).get(),
               morvel_core::db::DbError);

  // Reads beyond the pool wait for a connection without holding a pool thread. A finished job
  // leaves the in-flight count just after its caller resumes: wait until only the writer is left.
  for (int i = 0; i < 5000 && morvel::async::blocking_in_flight() != 1u; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(morvel::async::blocking_in_flight(), 1u);
  std::promise<void> release_reads;
  auto reads_open = release_reads.get_future().share();
  std::vector<std::future<std::int64_t>> reads;
  for (int i = 0; i < 12; ++i) {
    reads.push_back(rt.spawn(s.read([&](morvel_core::db::Connection& c) {
      reads_open.wait();
      auto st = c.prepare("SELECT COUNT(*) FROM t");
      st.step();
      return st.row().get<std::int64_t>(0);
    })));
  }
  rt.settle();
  EXPECT_EQ(morvel::async::blocking_in_flight(), 1u + morvel::state::k_read_connections);
  release_writer.set_value();
  write.get();
  release_reads.set_value();
  for (auto& r : reads) EXPECT_EQ(r.get(), 2);  // each later read sees the commit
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
