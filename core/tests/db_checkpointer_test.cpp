#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "morvel_core/db.hpp"
#include "support/temp_dir.hpp"

namespace db = morvel_core::db;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

std::uintmax_t size_of(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

void write_rows(db::Connection& c, int n) {
  c.exec("CREATE TABLE IF NOT EXISTS blobs(b BLOB)");
  c.transaction([&] {
    auto st = c.prepare("INSERT INTO blobs(b) VALUES (zeroblob(4000))");
    for (int i = 0; i < n; ++i) {
      st.reset();
      st.run();
    }
  });
}

TEST(DbCheckpointer, CopiesTheLogThatTheWriterLeavesToIt) {
  morvel_test::TempDir dir;
  const fs::path file = dir.path() / "morvel.db";
  auto conn = db::open(file.string());
  db::leave_checkpoints_to_background(conn);
  const auto before = size_of(file);
  const std::uintmax_t written = 5'000 * 4'000;

  // Far more than the 1,000 pages at which a connection copies the log itself.
  write_rows(conn, 5'000);
  EXPECT_EQ(size_of(file), before) << "the writer copied the log itself";
  {
    const db::Checkpointer checkpointer(file.string(), milliseconds(5));
    for (int i = 0; i < 1'000 && size_of(file) < before + written; ++i) std::this_thread::sleep_for(milliseconds(5));
    EXPECT_GE(size_of(file), before + written);
    write_rows(conn, 500);
  }
  // Stopping copied what was left.
  EXPECT_GE(size_of(file), before + written + 500 * 4'000);
  EXPECT_EQ(db::Checkpointer(file.string(), std::chrono::hours(1)).run_once(), 0);
}

TEST(DbCheckpointer, LeavesWhatAnOpenReaderStillNeeds) {
  morvel_test::TempDir dir;
  const fs::path file = dir.path() / "morvel.db";
  auto conn = db::open(file.string());
  db::leave_checkpoints_to_background(conn);
  write_rows(conn, 10);
  db::Checkpointer checkpointer(file.string(), std::chrono::hours(1));
  EXPECT_EQ(checkpointer.run_once(), 0);

  auto reader = db::Connection::open_file(file.string());
  reader.exec("BEGIN");
  reader.prepare("SELECT COUNT(*) FROM blobs").step();
  write_rows(conn, 10);
  EXPECT_GT(checkpointer.run_once(), 0);
  reader.exec("COMMIT");
  EXPECT_EQ(checkpointer.run_once(), 0);
}

// A burst of writes far past 16 MiB: once the log is copied whole it is cut back to nothing, never
// under a reader that still reads it, and the writer keeps its next log within its size limit.
TEST(DbCheckpointer, ALargeLogCopiedWholeIsCutBack) {
  morvel_test::TempDir dir;
  const fs::path file = dir.path() / "morvel.db";
  const fs::path log = dir.path() / "morvel.db-wal";
  auto conn = db::open(file.string());
  db::leave_checkpoints_to_background(conn);
  db::Checkpointer checkpointer(file.string(), std::chrono::hours(1));
  auto reader = db::open_reader(file.string());
  write_rows(conn, 10);
  EXPECT_EQ(checkpointer.run_once(), 0);

  reader.exec("BEGIN");
  reader.prepare("SELECT COUNT(*) FROM blobs").step();
  write_rows(conn, 20'000);  // some 80 MB of log
  EXPECT_GT(size_of(log), std::uintmax_t{16} << 20);
  EXPECT_GT(checkpointer.run_once(), 0);
  EXPECT_EQ(checkpointer.truncations(), 0);
  EXPECT_GT(size_of(log), std::uintmax_t{16} << 20) << "cut under a reader";

  reader.exec("COMMIT");
  EXPECT_EQ(checkpointer.run_once(), 0);
  EXPECT_EQ(checkpointer.truncations(), 1);
  EXPECT_EQ(size_of(log), 0u);
  EXPECT_EQ(reader.prepare("SELECT COUNT(*) FROM blobs").step(), true);

  // Copied whole by another hand (the checkpointer cut it already, or a plain checkpoint): the
  // writer's next commit starts the log again and keeps the file within its size limit.
  write_rows(conn, 20'000);
  conn.exec("PRAGMA wal_checkpoint(PASSIVE)");
  EXPECT_GT(size_of(log), std::uintmax_t{16} << 20);
  write_rows(conn, 1);
  EXPECT_LE(size_of(log), std::uintmax_t{16} << 20);
}

}  // namespace
