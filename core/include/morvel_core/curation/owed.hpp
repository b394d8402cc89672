#pragma once
// Owed work: what the server has promised to do to files later, kept in the database so that a
// stop (a kill included) loses none of it. Each promise is written in the same transaction as the
// change that makes it owed and cleared only after its file step; the next start takes up what is
// left. Memory only schedules it.
//
// - owed_tag_writes: one row per track whose file's tags are to be written again (an edit, a
//   keep's tags once its undo window has passed, a retag job's tracks).
// - pending_deletes: one row per delete or discard request (its undo token, the marked tracks,
//   the deadline and where the files go), from scheduling until its disposal has ended or it was
//   undone.
// - jobs: a retag job (its total and failures), so that its rest is finished after a restart under
//   the same id, and once it has finished, its outcome answers for an hour across a restart.
//
// A start reads each row on its own (owed_plan.hpp); a row it can't read is set aside
// (set_aside.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvel_core/config.hpp"
#include "morvel_core/curation/tag_support.hpp"
#include "morvel_core/db/sqlite.hpp"

namespace morvel_core::curation {

// ---- Tag writes ----

struct OwedTagWrite {
  std::string track_id;
  std::int64_t version = 0;               // grows with each request; clearing names the one it served
  std::int64_t due_at = 0;                // Unix seconds: not to be written before (a keep's window)
  std::optional<std::string> undo_token;  // the keep whose delayed tag writing owes it
  std::optional<std::string> job_id;      // the retag job that owes it
  std::vector<std::string> drop_labels;   // label tags to take out of the file's Comment too
  std::optional<db::FileStamp> seen;      // the file as the database knew it at the latest request
  std::optional<std::string> file_tags;   // the tags the write owns as the file held them then
  std::optional<std::int64_t> asked_at;   // Unix seconds: the latest request
  std::optional<std::int64_t> duration_ms;  // the recording's playing time then
};

// Who owes the writes: an edit (nothing set), a keep (its token, due after its window) or a retag
// job (its id and the label tags it drops).
struct TagWriteCause {
  std::int64_t due_at = 0;
  std::optional<std::string> undo_token;
  std::optional<std::string> job_id;
  std::vector<std::string> drop_labels;
};

// Owes a tag write of each track (call it inside the transaction of the change). A track owed
// already keeps its keep and job, takes the earlier deadline, gathers the labels to drop, and gets
// a new version; an earlier request whose labels can't be read is set aside instead. Throws
// db::DbError.
void owe_tag_writes(db::Connection& conn, const std::vector<std::string>& ids, const TagWriteCause& cause);

// The track's owed write, if any. A row that can't be read is set aside as the start sets one
// aside, and the write is owed again from what the track's row says now (the set_aside_tag_write
// below): the answer is that new row. Throws db::DbError.
std::optional<OwedTagWrite> owed_tag_write(db::Connection& conn, std::string_view id);

// Sets aside the owed_tag_writes row `rowid` that can't be read, and owes its track's write again,
// due now, from the track's row as it is now: what the set-aside row costs is its evidence (the
// stamp, the keep's deadline), never the write. It stays with its retag job when its job id can be
// read. The label tags to drop are those still readable in the damaged row's list, and those of
// every other owed row (a label gone from the taxonomy is still taken out of the files carrying
// it; dropping a label the taxonomy still knows changes nothing). Returns the track's id when
// the write is owed again (a library track). The caller logs the set-aside.
std::optional<std::string> set_aside_tag_write(db::Connection& conn, std::int64_t rowid, std::string_view problem);

// The tracks whose tags the keep of this token still owes.
std::vector<std::string> owed_keep_tags(db::Connection& conn, std::string_view undo_token);

// Clears the owed write once its file step is over, unless a newer request came meanwhile.
void clear_owed_tag_write(db::Connection& conn, std::string_view id, std::int64_t version);

// Drops whatever is owed for the track (its keep was undone: it is back in the Inbox).
void drop_owed_tag_writes(db::Connection& conn, std::string_view id);

// ---- Retag jobs ----

struct RunningJob {
  std::string id;
  std::string kind;
  std::uint32_t total = 0;
  std::uint32_t failed = 0;
};

// Notes a job as running (inside the transaction that owes its work).
void note_job_started(db::Connection& conn, const RunningJob& job, std::int64_t now);
// One more failed item of a running job.
void note_job_failure(db::Connection& conn, std::string_view id);
// The job has ended with its final status.
void note_job_finished(db::Connection& conn, std::string_view id, std::string_view status, std::int64_t now);
// How many tracks a job still owes.
std::uint32_t owed_by_job(db::Connection& conn, std::string_view id);

// ---- Deletes ----

// Where a request's files go and the release folder that follows them, fixed when it was made.
struct DeleteRequest {
  std::string undo_token;
  std::int64_t due_at = 0;  // Unix seconds: the end of the undo window
  config::DeleteMode mode = config::DeleteMode::folder;
  std::optional<std::string> folder;  // the delete folder
  struct Move {
    std::string folder;  // Inbox folder name
    std::string key;     // release folder inside it
    std::string path;    // its full path
  };
  std::optional<Move> move;
  std::vector<std::pair<std::string, std::string>> tracks;  // (id, path) as marked, in order
};

// The disposer has taken the request: its files go, whatever stops the server now. False when
// the request is no longer noted (undone).
bool begin_disposal(db::Connection& conn, std::string_view undo_token);
// The disposal has ended: the request is forgotten, unless some of its tracks were put back (their
// files couldn't go), which it then remembers, as put back now, so that its token can say so.
void end_disposal(db::Connection& conn, std::string_view undo_token,
                  const std::vector<std::pair<std::string, std::string>>& put_back = {});

// An undo of a token whose request was put back (at the start, or by a disposal that failed): how
// many tracks it put back, or none when the token names no such request. The request answers so
// every time until it is pruned, as long after it was put back as a finished job is kept. A
// request that can't be read is set aside and counts as none.
std::optional<std::int64_t> put_back_count(db::Connection& conn, std::string_view undo_token);

}  // namespace morvel_core::curation
