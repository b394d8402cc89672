#pragma once
// Keeping Inbox tracks, in three stages that the keep endpoint runs in order for one request:
// plan_keep (database), perform_keep (files, without the database lock), apply_keep (one
// transaction per track, under the request's undo token).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "morvel_core/config.hpp"
#include "morvel_core/curation/types.hpp"
#include "morvel_core/db.hpp"
#include "morvel_core/taxonomy.hpp"
#include "morvel_core/transfer.hpp"

namespace morvel_core::curation {

// Plans a transfer into the batch folder `batch` of the keep folder for each id, or says why the
// track can't be kept. Each planned destination is free on disk, in the database, in this request
// and among the destinations other keeps have planned and not yet recorded. Throws the database's
// error.
KeepPlan plan_keep(db::Connection& conn, const config::Config& config, const std::vector<std::string>& ids,
                   std::string_view batch);

// Copies or moves the planned file into place (inbox.transfer), creating its folder when needed.
// A failure leaves no file at the destination and removes the folder it created when empty.
PerformedKeep perform_keep(transfer::Fs& fs, const config::Config& config, const PlannedKeep& plan);

// Another track holds the destination: a row that carries something of the user's never gives way.
class NameHeld : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Records a performed keep in one transaction: the track becomes a library track at its new path
// and a transfers row names the undo token; a row that a scan made meanwhile of the file just put
// there gives way, and NameHeld is thrown (nothing recorded) when another track holds the path.
// Throws the database's error (nothing recorded).
void apply_keep(db::Connection& conn, const config::Config& config, const taxonomy::Taxonomy& taxonomy,
                const PlannedKeep& plan, std::string_view batch, std::string_view undo_token,
                const std::optional<std::filesystem::path>& created_dir, std::int64_t now);

// Takes back the file step of a keep whose recording failed (`record_error`): the verified copy is
// removed (only while the original is unchanged) or the moved file goes back, and the created
// folder goes when empty. Returns the track's error text, which says where the file is when it
// could not be taken back.
std::string revert_keep(transfer::Fs& fs, const config::Config& config, const PlannedKeep& plan,
                        const std::optional<std::filesystem::path>& created_dir, std::string_view record_error);

// The library tracks of one batch ("" for those outside any batch) that are neither missing nor
// pending deletion, by rel_path.
std::vector<db::Track> batch_tracks(db::Connection& conn, std::string_view batch);

// The tracks of the ids, in the given order; ids without a row are passed over.
std::vector<db::Track> get_tracks(db::Connection& conn, const std::vector<std::string>& ids);

}  // namespace morvel_core::curation
