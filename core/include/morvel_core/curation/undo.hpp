#pragma once
// Undoing a keep by its undo token: plan_undo_keep (database), perform_undo (files),
// apply_undo_keep (one transaction per track).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morvel_core/config.hpp"
#include "morvel_core/curation/types.hpp"
#include "morvel_core/db.hpp"
#include "morvel_core/transfer.hpp"

namespace morvel_core::curation {

// The token's transfers that can still be undone (the track is still at the kept path and no
// tags were written to it), and why the others can't. Throws the database's error.
UndoPlan plan_undo_keep(db::Connection& conn, std::string_view undo_token);

// Deletes the library copy (copy mode; only when the Inbox original is still there with the same
// size and digest) or moves the file back to its Inbox path (move mode). Returns the error text.
std::optional<std::string> perform_undo(transfer::Fs& fs, const PlannedUndo& undo);

// Makes the track an Inbox track at its old path again and marks the transfer undone, in one
// transaction, provided the track is still at the kept path and no tags were written since the
// plan; otherwise throws UndoConflict and changes nothing. Throws the database's error.
void apply_undo_keep(db::Connection& conn, const config::Config& config, const PlannedUndo& undo, std::int64_t now);

// The track changed between the plan of an undo and its recording.
class UndoConflict : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace morvel_core::curation
