#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "morvel_core/db/schema.hpp"
#include "morvel_core/db/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace db = morvel_core::db;

namespace {

db::Connection scratch() {
  auto c = db::Connection::open_file(":memory:");
  c.exec("CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER, r REAL, s TEXT)");
  return c;
}

std::int64_t count(db::Connection& c) {
  auto st = c.prepare("SELECT COUNT(*) FROM t");
  st.step();
  return st.row().get<std::int64_t>(0);
}

}  // namespace

TEST(DbSqlite, BindsAndReadsByType) {
  auto c = scratch();
  auto ins = c.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4)");
  ins.bind_all(std::string("a"), std::int64_t{1} << 40, 2.5, std::optional<std::string>{});
  EXPECT_EQ(ins.run(), 1);
  ins.reset();
  ins.bind_all("b", true, std::optional<double>{}, std::string_view("it's \"quoted\""));
  ins.run();

  auto st = c.prepare("SELECT k, n, r, s FROM t ORDER BY k");
  ASSERT_TRUE(st.step());
  auto r = st.row();
  EXPECT_EQ(r.get<std::string>(0), "a");
  EXPECT_EQ(r.get<std::int64_t>(1), std::int64_t{1} << 40);
  EXPECT_THROW(r.get<std::int32_t>(1), db::DbError) << "out of the 32-bit range";
  EXPECT_DOUBLE_EQ(r.get<double>(2), 2.5);
  EXPECT_EQ(r.get<std::optional<std::string>>(3), std::nullopt);
  EXPECT_THROW(r.get<std::string>(3), db::DbError) << "NULL into a non-optional";
  ASSERT_TRUE(st.step());
  r = st.row();
  EXPECT_TRUE(r.get<bool>(1));
  EXPECT_EQ(r.get<std::optional<double>>(2), std::nullopt);
  EXPECT_EQ(r.get<std::string>(3), "it's \"quoted\"");
  EXPECT_THROW(r.get<std::int64_t>(0), db::DbError) << "text into a number";
  EXPECT_FALSE(st.step());
}

TEST(DbSqlite, StatementsAreCachedAndReusableInsideOneAnother) {
  auto c = scratch();
  c.exec("INSERT INTO t (k) VALUES ('x'), ('y')");
  const std::string sql = "SELECT k FROM t WHERE k >= ?1 ORDER BY k";
  {
    auto outer = c.prepare(sql);
    outer.bind(1, "x");
    ASSERT_TRUE(outer.step());
    {
      // The same text while the cached statement is busy gets a statement of its own.
      auto inner = c.prepare(sql);
      inner.bind(1, "y");
      ASSERT_TRUE(inner.step());
      EXPECT_EQ(inner.row().get<std::string>(0), "y");
    }
    EXPECT_EQ(outer.row().get<std::string>(0), "x");
    ASSERT_TRUE(outer.step());
    EXPECT_EQ(outer.row().get<std::string>(0), "y");
  }
  // Released, reset and with its bindings cleared: nothing is bound, so no row matches NULL.
  auto again = c.prepare(sql);
  EXPECT_FALSE(again.step());
  // Many distinct texts: the cache is trimmed, statements keep working.
  for (int i = 0; i < 500; ++i) {
    auto st = c.prepare("SELECT " + std::to_string(i));
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.row().get<std::int64_t>(0), i);
  }
}

TEST(DbSqlite, TransactionsCommitOrRollBack) {
  auto c = scratch();
  c.transaction([&] { c.exec("INSERT INTO t (k) VALUES ('kept')"); });
  EXPECT_THROW(c.transaction([&] {
                 c.exec("INSERT INTO t (k) VALUES ('lost')");
                 throw std::runtime_error("boom");
               }),
               std::runtime_error);
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(count(c), 1);
  // A failing statement inside: rolled back too; the error's text is SQLite's message alone (it can reach
  // a client), the statement is kept beside it for the log.
  try {
    c.transaction([&] {
      c.exec("INSERT INTO t (k) VALUES ('lost2')");
      c.prepare("INSERT INTO t (k) VALUES (?1)").bind(1, "kept").run();
    });
    FAIL() << "a duplicate key must fail";
  } catch (const db::DbError& e) {
    EXPECT_NE(e.message().find("UNIQUE constraint failed"), std::string::npos) << e.what();
    EXPECT_EQ(e.sql(), "INSERT INTO t (k) VALUES (?1)");
    EXPECT_EQ(std::string(e.what()).find("INSERT INTO"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(count(c), 1);
  {
    db::Transaction tx(c);
    c.exec("INSERT INTO t (k) VALUES ('uncommitted')");
  }
  EXPECT_EQ(count(c), 1);
}

TEST(DbSqlite, ErrorsNameTheStatement) {
  auto c = scratch();
  try {
    c.prepare("SELECT nope FROM t");
    FAIL();
  } catch (const db::DbError& e) {
    EXPECT_EQ(e.message(), "no such column: nope");
    EXPECT_EQ(e.sql(), "SELECT nope FROM t");
  }
  EXPECT_THROW(c.exec("CREATE TABLE t (x)"), db::DbError);
  EXPECT_THROW(c.prepare("SELECT ?1").bind(2, 1), db::DbError) << "no such parameter";
  EXPECT_THROW(db::Connection::open_file("/nonexistent-folder/x/y.db"), db::DbError);
}

// `scan` in a terminal while `serve` writes: the second writer waits for the first one's commit.
TEST(DbSqlite, SecondWriterWaitsForTheFirstInsteadOfFailing) {
  morvel_test::TempDir dir;
  const std::string path = (dir.path() / "morvel.db").string();
  auto first = db::open(path);
  auto second = db::open(path);
  first.exec("BEGIN IMMEDIATE");
  first.exec("INSERT INTO meta(key, value) VALUES ('a', '1')");
  std::thread committer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    first.exec("COMMIT");
  });
  EXPECT_NO_THROW(second.exec("INSERT INTO meta(key, value) VALUES ('b', '2')"));
  committer.join();
  auto st = second.prepare("SELECT COUNT(*) FROM meta");
  st.step();
  EXPECT_EQ(st.row().get<std::int64_t>(0), 2);
}

// A transaction that reads and then writes, with another connection committing in between: it
// waits its turn instead of failing with "database is locked".
TEST(DbSqlite, ReadThenWriteTransactionOutlastsACommitInBetween) {
  morvel_test::TempDir dir;
  const std::string path = (dir.path() / "morvel.db").string();
  auto first = db::open(path);
  auto second = db::open(path);
  std::thread other;
  EXPECT_NO_THROW(first.transaction([&] {
    auto st = first.prepare("SELECT COUNT(*) FROM meta");
    st.step();
    st.reset();
    other = std::thread([&] { EXPECT_NO_THROW(second.exec("INSERT INTO meta(key, value) VALUES ('b', '2')")); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    first.exec("INSERT INTO meta(key, value) VALUES ('a', '1')");
  }));
  other.join();
  auto st = second.prepare("SELECT COUNT(*) FROM meta WHERE key IN ('a', 'b')");
  st.step();
  EXPECT_EQ(st.row().get<std::int64_t>(0), 2);
  // A read-only connection's transaction is a snapshot and needs no write lock.
  auto reader = db::open_reader(path);
  EXPECT_EQ(reader.transaction([&] {
    auto r = reader.prepare("SELECT COUNT(*) FROM meta WHERE key = 'a'");
    r.step();
    return r.row().get<std::int64_t>(0);
  }), 1);
}
