#pragma once
// The tag writer: writes a track's Album, Genre and Comment tags some time after somebody asked
// for it, never while the track is being played, one write at a time in the whole process.
//
// An owed write ends in one of three ways: the file holds it (checked on the file the writer
// renamed into place), another program's later change to the tags the write owns decides
// against it (reported as a tag error), or the user ends it (a new edit, an undone keep, a
// delete). Any other failure keeps it owed: a change met mid-write is read again and tried again
// at once (a few times), everything else (a full disk, a missing file, a read-only one) after a
// pause that grows with each failure in a row, and at the next start; the track shows the error
// meanwhile.
//
// The writes of one run (the tracks that fell due together) are told as one "tracks.changed"
// (`change` "tags", naming them, no fields), or one for each second of a long run; a write called
// by a retag job tells its own "track.updated".
//
// Track ids arrive on the writer queue (`AppState::writer_tx`); a "forget" drops what is still
// waiting for a track (an undone keep). Repeated requests for one track
// collapse into one write 1.5 s after the last of them, and at most 5 s after the first (a user
// editing steadily still gets the file written); a track streamed within the last 15 s is
// put off by 5 s at a time, for at most 900 s after its first request. `write_once` is the write
// itself, also called by the retag jobs; it holds the tag-write permit from before it reads the
// track until after it has published its event.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "morvel_core/tagwrite.hpp"
#include "state/app_state.hpp"

namespace morvel::writer {

// The clock the task schedules by; tests replace it with one they move by hand.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Completes once now() has reached `t`. Cancellable.
  virtual boost::asio::awaitable<void> sleep_until(time_point t) = 0;
};

// The process's monotonic clock.
std::shared_ptr<Clock> steady_clock();

struct Timing {
  std::chrono::milliseconds coalesce{1500};    // a request makes the track due this much later,
  std::chrono::milliseconds coalesce_most{5000};  // ... but no later than this after its first one
  std::chrono::milliseconds put_off{5000};     // a streamed track is looked at again after this
  std::chrono::seconds streaming_limit{900};   // ... until this long after its first request
  std::chrono::milliseconds retry_first{5000};   // a failed write is tried again after this,
  std::chrono::milliseconds retry_most{600000};  // doubled with each failure in a row up to this
  std::chrono::milliseconds news_most{1000};     // a run's writes are told at least this often
};

// Starts the tag writer task on `ex` and returns at once. It reads ids from `rx` until the queue
// closes or the shutdown flag is set (which closes the queue: ids still waiting are dropped).
// `hooks` are the file steps a test acts at (none in the server).
void spawn(const boost::asio::any_io_executor& ex, const state::AppState& state,
           std::shared_ptr<state::TagQueue> rx, std::shared_ptr<Clock> clock = steady_clock(), Timing timing = {},
           morvel_core::tagwrite::WriteHooks hooks = {});

// Writes one track's tags now: nothing when no write of the track is owed (every caller owes it
// first; one settled since, by a write or another program's later change, is over), when a keep's
// write isn't due yet (handed back, tried again after the pause), when the track is unknown, not an
// "ok" library track in a library folder, or its file already holds the wanted tags; else the
// write is recorded and published ("track.updated", or "tag.error" with a WARN line). `extra_labels` (tags without "#")
// are taken out of the file's Comment even when the taxonomy no longer knows them. Returns the
// error text of a failed write or of a failed read of the track, else nothing.
// A write that failed and stays owed is handed back to the tag writer task, which tries it again
// after its pause.
boost::asio::awaitable<std::optional<std::string>> write_now(state::AppState state, std::string id,
                                                             std::vector<std::string> extra_labels = {});

// What one write came to: the error text of a failure or of a write not made, and whether the
// write stays owed and is to be tried again after a pause.
struct WriteResult {
  std::optional<std::string> error;
  bool retry = false;
  bool changed = false;  // with `gather`: the track's row changed, and its news is the caller's
  // The file is still being written by another program (the write stays owed): it has settled
  // this long after its last change, unless it changes again.
  std::optional<std::chrono::seconds> settling{};
};

// A write that stays owed (`retry`) handed back to the tag writer task, which tries it again after
// its pause; a write that came to its end, nothing.
void hand_back(const state::AppState& state, std::string id, const WriteResult& result);

// write_now without the hand-back: the tag writer task schedules the retry itself. With `gather`,
// the track's news ("track.updated" when it was written or read again) is left to the caller,
// which tells a run of writes as one "tracks.changed"; a tag error still goes out at once.
boost::asio::awaitable<WriteResult> write_once(state::AppState state, std::string id,
                                               std::vector<std::string> extra_labels,
                                               morvel_core::tagwrite::WriteHooks hooks, bool gather);

}  // namespace morvel::writer
