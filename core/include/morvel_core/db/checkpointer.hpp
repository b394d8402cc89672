#pragma once
// Copies the write-ahead log back into the database file on a thread of its own, so that no commit
// of the connections that leave their checkpoints to it waits for the copy (a large commit would
// otherwise copy the whole log, with two disk flushes, before it returns).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "morvel_core/db/sqlite.hpp"

namespace morvel_core::db {

// `conn` stops copying the log into the database file after its commits; a Checkpointer on the
// same file must do it. Nothing changes for a database in memory.
void leave_checkpoints_to_background(Connection& conn);

// A passive checkpoint on `conn` now, between its own commits: what no reader holds back is copied
// into the database file, so that the log starts over at the connection's next commit instead of
// growing. A long run of writes (a rescan that rewrites every row) calls it every so many commits.
// A checkpoint that can't run now (another one is running) or fails is left to the Checkpointer.
void checkpoint_now(Connection& conn);

class Checkpointer {
 public:
  // Opens a connection of its own to the database file at `path` (already initialised) and looks
  // at the log every `period`, less often while nothing is written. Throws DbError when the file can't be opened.
  explicit Checkpointer(const std::string& path, std::chrono::milliseconds period = std::chrono::milliseconds(200));
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;
  // Stops the thread, then copies what is left.
  ~Checkpointer();

  // One checkpoint now, on the caller's thread. Returns the number of log frames still to copy
  // (those that a reader's snapshot holds back), or -1 when the checkpoint failed. A log larger
  // than 16 MiB that was copied whole is cut back to nothing when no reader or writer uses it.
  int run_once();

  // How many times the log was cut back (for tests).
  int truncations() const { return truncations_.load(); }

 private:
  int checkpoint();     // with mutex_ held
  void truncate_log();  // with mutex_ held

  std::string path_;
  Connection conn_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  int last_error_ = 0;
  int last_log_frames_ = -1;  // the length of the log at the last checkpoint
  std::int64_t page_size_ = 4096;
  std::atomic<int> truncations_{0};
  std::jthread thread_;  // last: started once everything it uses exists
};

}  // namespace morvel_core::db
