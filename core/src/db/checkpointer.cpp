#include "morvel_core/db/checkpointer.hpp"

#include <sqlite3.h>

#include <algorithm>

#include "morvel_core/log.hpp"

namespace morvel_core::db {

namespace {

constexpr std::string_view component = "morvel_core::db";

// Past this size a log that has been copied whole is cut back to nothing, so that a burst of
// writes (a first scan, a rescan that rereads every file) doesn't leave it that large for good.
// The writer connection's journal_size_limit does the same for it at its next write.
constexpr std::int64_t truncate_above_bytes = std::int64_t{16} << 20;

}  // namespace

void leave_checkpoints_to_background(Connection& conn) { sqlite3_wal_autocheckpoint(conn.handle(), 0); }

void checkpoint_now(Connection& conn) {
  sqlite3_wal_checkpoint_v2(conn.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

Checkpointer::Checkpointer(const std::string& path, std::chrono::milliseconds period)
    : path_(path), conn_(Connection::open_file(path)) {
  // A connection learns that the file is in WAL mode when it first reads it; until then a
  // checkpoint does nothing.
  conn_.prepare("SELECT COUNT(*) FROM sqlite_master").step();
  {
    auto st = conn_.prepare("PRAGMA page_size");
    page_size_ = st.step() ? st.row().get<std::int64_t>(0) : 4096;
  }
  thread_ = std::jthread([this, period](std::stop_token stop) {
    // While nothing is written the looks grow rarer, up to 16 periods apart; a write brings them
    // back to one period.
    auto wait = period;
    int seen = -1;
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, stop, wait, [] { return false; }) && !stop.stop_requested()) {
      checkpoint();
      const bool idle = last_log_frames_ == seen;
      seen = last_log_frames_;
      wait = idle ? std::min(wait * 2, period * 16) : period;
    }
  });
}

Checkpointer::~Checkpointer() {
  thread_.request_stop();
  thread_.join();
  const std::scoped_lock lock(mutex_);
  checkpoint();
}

int Checkpointer::run_once() {
  const std::scoped_lock lock(mutex_);
  return checkpoint();
}

int Checkpointer::checkpoint() {
  int log_frames = 0;
  int copied = 0;
  const int rc =
      sqlite3_wal_checkpoint_v2(conn_.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_frames, &copied);
  last_log_frames_ = log_frames;
  // Another connection checkpointing at the same moment is no failure: the next round goes on.
  if (rc == SQLITE_BUSY) return log_frames < 0 ? 0 : log_frames - copied;
  if (rc != SQLITE_OK) {
    // Said once per kind of failure, not every round.
    if (rc != last_error_) {
      log::warn(component, "couldn't copy the write-ahead log into the database file",
                {{"path", path_}, {"error", sqlite3_errmsg(conn_.handle())}});
    }
    last_error_ = rc;
    return -1;
  }
  last_error_ = 0;
  if (log_frames > 0 && copied == log_frames && std::int64_t{log_frames} * page_size_ > truncate_above_bytes) {
    truncate_log();
  }
  return log_frames < 0 ? 0 : log_frames - copied;
}

void Checkpointer::truncate_log() {
  // Without waiting: a writer or a reader of the log makes it give up at once (SQLITE_BUSY), and
  // a later round tries again. Waiting would hold the write lock against every commit meanwhile.
  int waits_ms = 0;
  {
    auto st = conn_.prepare("PRAGMA busy_timeout");
    if (st.step()) waits_ms = static_cast<int>(st.row().get<std::int64_t>(0));
  }
  sqlite3_busy_timeout(conn_.handle(), 0);
  int log_frames = 0;
  int copied = 0;
  const int rc = sqlite3_wal_checkpoint_v2(conn_.handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log_frames, &copied);
  sqlite3_busy_timeout(conn_.handle(), waits_ms);
  if (rc == SQLITE_OK) {
    last_log_frames_ = 0;
    ++truncations_;
  }
}

}  // namespace morvel_core::db
