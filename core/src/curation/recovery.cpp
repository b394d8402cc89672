// Putting right, at start-up, the keeps and undos that were cut off between a file step and its
// record: what is on disk decides whether the record is finished or the file step taken back.

#include <unistd.h>

#include "curation/file_steps.hpp"
#include "morvel_core/curation/keep.hpp"
#include "morvel_core/curation/names.hpp"
#include "morvel_core/curation/transfer_notes.hpp"
#include "morvel_core/curation/undo.hpp"
#include "morvel_core/log.hpp"
#include "morvel_core/text.hpp"

namespace morvel_core::curation {
namespace {

constexpr std::string_view k_component = "morvel_core::curation";

struct Noted {
  std::string id;
  std::string track_id;
  std::filesystem::path from;
  std::filesystem::path to;
  bool copy = true;
  std::string status;
  std::string undo_token;
  std::optional<std::filesystem::path> created_dir;
  std::optional<std::string> track_path;
};

std::vector<Noted> noted_transfers(db::Connection& conn) {
  std::vector<Noted> out;
  auto st = conn.prepare(
      "SELECT t.id, t.track_id, t.from_path, t.to_path, t.mode, t.status, COALESCE(t.undo_token, ''), t.created_dir, "
      "k.path FROM transfers t LEFT JOIN tracks k ON k.id = t.track_id WHERE t.status IN ('started', 'undoing') "
      "ORDER BY t.created_at");
  while (st.step()) {
    const auto r = st.row();
    Noted n{r.get<std::string>(0), r.get<std::string>(1), r.get<std::string>(2), r.get<std::string>(3),
            r.get<std::string>(4) == "copy", r.get<std::string>(5), r.get<std::string>(6), std::nullopt,
            r.get<std::optional<std::string>>(8)};
    if (const auto dir = r.get<std::optional<std::string>>(7)) n.created_dir = *dir;
    out.push_back(std::move(n));
  }
  return out;
}

// The batch a destination lies in: its first component inside the keep folder.
std::optional<std::string> batch_of(const config::Config& config, const std::filesystem::path& to) {
  const auto& keep = config.keep_folder();
  if (!config::path_starts_with(to, keep.path)) return std::nullopt;
  const auto rel = rel_string(to, keep.path);
  const auto slash = rel.find('/');
  if (slash == std::string::npos || slash == 0) return std::nullopt;
  return rel.substr(0, slash);
}

// A keep cut off after its note: finished when the file is wholly in place (a transfer gives the
// destination its name only once it is complete), else taken back.
bool recover_keep(db::Connection& conn, const config::Config& config, const taxonomy::Taxonomy& taxonomy,
                  const Noted& n, std::int64_t now) {
  transfer::RealFs fs;
  const bool at_source = n.track_path == text::path_text(n.from);
  const bool arrived = exists_on_disk(n.to);
  const bool source_left = exists_on_disk(n.from);
  const auto created = n.created_dir && exists_on_disk(*n.created_dir) ? n.created_dir : std::nullopt;
  const auto batch = batch_of(config, n.to);
  if (at_source && arrived && (n.copy || !source_left) && batch) {
    try {
      apply_keep(conn, config, taxonomy, PlannedKeep{n.track_id, n.from, n.to, nullptr}, *batch, n.undo_token, created,
                 now);
      return true;
    } catch (const std::exception& e) {
      log::warn(k_component, "couldn't finish an interrupted keep; taking it back",
                {{"track", n.track_id}, {"error", e.what()}});
    }
  }
  if (arrived && source_left && at_source) {
    // The copy (or a move across volumes that hadn't removed its source) goes while it is the same file.
    PlannedUndo undo{n.id, n.track_id, n.from, n.to, true, std::nullopt, std::nullopt};
    if (const auto error = perform_undo(fs, undo)) {
      log::warn(k_component, "couldn't take back an interrupted keep", {{"track", n.track_id}, {"error", *error}});
    }
  } else if (arrived && !source_left && at_source) {
    PlannedUndo undo{n.id, n.track_id, n.from, n.to, false, std::nullopt, std::nullopt};
    if (const auto error = perform_undo(fs, undo)) {
      log::warn(k_component, "couldn't take back an interrupted keep", {{"track", n.track_id}, {"error", *error}});
    }
  }
  // A copy cut off halfway left its hidden temporary file: nothing else will ever use it.
  ::unlink(transfer::temp_path_for(n.to).c_str());
  if (created) ::rmdir(created->c_str());  // only when empty
  note_keep_failed(conn, n.id, "the server stopped before the keep was recorded", now);
  return false;
}

// An undo cut off after its note: finished when its file step is complete on disk, else the keep stands.
bool recover_undo(db::Connection& conn, const config::Config& config, const Noted& n, std::int64_t now) {
  transfer::RealFs fs;
  const PlannedUndo undo{n.id, n.track_id, n.from, n.to, n.copy, n.created_dir, std::nullopt};
  const bool kept = exists_on_disk(n.to);
  const bool back = exists_on_disk(n.from);
  const bool done = n.copy ? !kept : (back && !kept);
  if (done && n.track_path == text::path_text(n.to)) {
    try {
      apply_undo_keep(conn, config, undo, now);
      return true;
    } catch (const UndoConflict& e) {
      log::warn(k_component, "couldn't finish an interrupted undo", {{"track", n.track_id}, {"error", e.what()}});
    }
  }
  if (!n.copy && kept && back) {
    // A move back across volumes that hadn't removed its source: the Inbox copy goes.
    PlannedUndo mirror{n.id, n.track_id, n.to, n.from, true, std::nullopt, std::nullopt};
    if (const auto error = perform_undo(fs, mirror)) {
      log::warn(k_component, "couldn't take back an interrupted undo", {{"track", n.track_id}, {"error", *error}});
    }
  }
  if (!back) ::unlink(transfer::temp_path_for(n.from).c_str());
  abandon_undo(conn, undo);
  return false;
}

}  // namespace

RecoveredTransfers recover_transfers(db::Connection& conn, const config::Config& config,
                                     const taxonomy::Taxonomy& taxonomy, std::int64_t now) {
  RecoveredTransfers out;
  for (const auto& n : noted_transfers(conn)) {
    const bool finished = n.status == "started" ? recover_keep(conn, config, taxonomy, n, now)
                                                : recover_undo(conn, config, n, now);
    ++(finished ? out.finished : out.taken_back);
  }
  return out;
}

}  // namespace morvel_core::curation
