#pragma once
// The records of finished work that nothing reads any more, deleted so that a day of use leaves
// tables of the size of the library rather than of the history.

#include <cstdint>

#include "morvel_core/db.hpp"

namespace morvel_core::curation {

struct PrunedRecords {
  std::int64_t transfers = 0;
  std::int64_t tag_writes = 0;
  std::int64_t jobs = 0;
  std::int64_t put_back = 0;
};

// Deletes, among the records made before `before` (Unix seconds):
// - transfers that ended ('undone', 'failed'), and 'done' ones that can't be undone any more
//   (their track is gone, moved, back in the Inbox, or its tags were written);
// - tag-write attempts that ended (written or failed);
// - jobs that finished;
// - delete requests put back (their due_at is when they were put back).
// Kept whatever their age: running jobs, transfers still under way ('started', 'undoing'), a keep that its
// token can still undo, and tag writes noted but never recorded (the start-up removes their
// temporary files and an undo refuses to go behind them).
PrunedRecords prune_records(db::Connection& conn, std::int64_t before);

}  // namespace morvel_core::curation
