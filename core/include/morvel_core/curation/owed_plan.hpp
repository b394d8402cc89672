#pragma once
// What a start does with the work the last stop left owed: one reading of every owed row, each row
// on its own, and the one rule that says who takes up each owed tag write. A row that can't be read
// is set aside (set_aside.hpp) and everything else goes on.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "morvel_core/curation/owed.hpp"
#include "morvel_core/curation/set_aside.hpp"

namespace morvel_core::curation {

// A retag job cut off by the stop, with the tracks it still owes.
struct ResumedJob {
  RunningJob job;
  std::vector<std::string> tracks;
};

// A job that finished within the time its outcome stays readable.
struct FinishedJob {
  RunningJob job;
  std::int64_t finished_at = 0;  // Unix seconds
};

struct OwedPlan {
  std::int64_t put_back = 0;                   // tracks set back to ok
  std::vector<DeleteRequest> disposals;        // disposals cut off by the stop, to finish at once
  std::vector<ResumedJob> jobs;                // each write owed by one of them goes to its job
  std::vector<FinishedJob> finished_jobs;
  std::vector<std::pair<std::string, std::int64_t>> keeps;  // keep token -> when its tags fall due
  std::vector<std::string> writes;             // every other owed write: to the tag writer now
  std::vector<SetAside> set_aside;             // rows that couldn't be read, now in `set_aside`
};

struct OwedClock {
  std::int64_t now = 0;          // Unix seconds
  std::int64_t keep_delay = 0;   // the delay a keep's tags wait: a deadline further away is due now
  std::int64_t jobs_kept = 0;    // how long a finished job stays readable
};

// At start, in one transaction: requests put back longer ago than a finished job stays readable
// are forgotten; every delete request still in its window is put back as of now (its tracks to ok,
// remembered so that its token can say so); pending tracks of no readable request being disposed of go back to ok; requests whose
// disposal had begun are returned, their tracks left pending. Then the jobs and the owed tag
// writes: a write owed by a job that goes on goes to its job; a keep's write not yet due waits
// for its keep's timer, unless its deadline is further away than the keep delay (the clock was
// set back); every other write is due now. Throws db::DbError only when the database itself fails.
OwedPlan plan_owed_work(db::Connection& conn, const OwedClock& clock);

}  // namespace morvel_core::curation
