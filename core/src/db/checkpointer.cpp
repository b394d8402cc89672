#include "morvel_core/db/checkpointer.hpp"

#include <sqlite3.h>

#include <algorithm>

#include "morvel_core/log.hpp"

namespace morvel_core::db {

namespace {

constexpr std::string_view component = "morvel_core::db";

}  // namespace

void leave_checkpoints_to_background(Connection& conn) { sqlite3_wal_autocheckpoint(conn.handle(), 0); }

Checkpointer::Checkpointer(const std::string& path, std::chrono::milliseconds period)
    : path_(path), conn_(Connection::open_file(path)) {
  // A connection learns that the file is in WAL mode when it first reads it; until then a
  // checkpoint does nothing.
  conn_.prepare("SELECT COUNT(*) FROM sqlite_master").step();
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
  return log_frames < 0 ? 0 : log_frames - copied;
}

}  // namespace morvel_core::db
