#pragma once
// The transfers table as a journal: a keep's transfer is noted ("started") before its file step
// and an undo's ("undoing") before its own, so that a server cut off between a file step and its
// record (a kill, a forced stop) finds out at its next start what happened on disk and either
// finishes the record or takes the file step back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvel_core/config.hpp"
#include "morvel_core/curation/types.hpp"
#include "morvel_core/db.hpp"
#include "morvel_core/taxonomy.hpp"
#include "morvel_core/transfer.hpp"

namespace morvel_core::curation {

// Notes the planned transfer as "started" under the request's token, with the folder the file
// step will create when the destination's folder doesn't exist yet. `apply_keep` turns the row
// into the keep's record. Returns the row's id. Throws the database's error.
std::string note_keep_started(db::Connection& conn, const config::Config& config, const PlannedKeep& plan,
                              std::string_view undo_token, std::int64_t now);

// A noted keep that didn't happen (its file step failed, or was taken back): "failed" with the text.
void note_keep_failed(db::Connection& conn, std::string_view transfer_id, std::string_view error, std::int64_t now);

// Of `ids`, in their order, those still kept by this token (its transfer is "done") that are
// library tracks with a genre or at least one label: what the delayed tag writing may queue.
std::vector<std::string> kept_tracks_to_tag(db::Connection& conn, std::string_view undo_token,
                                            const std::vector<std::string>& ids);

// Checks a planned undo again right before its file step and, when it can still go ahead, notes
// it as "undoing". Returns the reason it can't: the track moved, its tags were written, or the
// transfer is no longer a done keep (another undo took it).
std::optional<std::string> begin_undo(db::Connection& conn, const PlannedUndo& undo);

// An undo noted by begin_undo whose file step failed or was taken back: the keep stands ("done").
void abandon_undo(db::Connection& conn, const PlannedUndo& undo);

// Takes back a performed undo whose record failed: the library copy is made again from the
// original (copy mode) or the file goes back into the library (move mode). Returns the error text.
std::optional<std::string> revert_undo(transfer::Fs& fs, const PlannedUndo& undo);

struct RecoveredTransfers {
  std::int64_t finished = 0;    // records completed from what was on disk
  std::int64_t taken_back = 0;  // file steps taken back, or found never to have happened
};

// At start-up, before anything else uses the database: every "started" keep and "undoing" undo
// is finished or taken back from what is on disk. Throws the database's error.
RecoveredTransfers recover_transfers(db::Connection& conn, const config::Config& config,
                                     const taxonomy::Taxonomy& taxonomy, std::int64_t now);

}  // namespace morvel_core::curation
