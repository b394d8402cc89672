// Noting transfers before their file steps, the checks made right before an undo's file step, and
// taking an undo back.

#include <sqlite3.h>

#include "curation/file_steps.hpp"
#include "curation/held_names.hpp"
#include "morvel_core/curation/tag_support.hpp"
#include "morvel_core/curation/transfer_notes.hpp"
#include "morvel_core/curation/undo.hpp"
#include "morvel_core/ids.hpp"
#include "morvel_core/text.hpp"

namespace morvel_core::curation {

// Has to run before the file step: if the server stops in between, recover_transfers finds the
// 'started' row and finishes the keep or takes it back.
std::string note_keep_started(db::Connection& conn, const config::Config& config, const PlannedKeep& plan,
                              std::string_view undo_token, std::int64_t now) {
  const auto dir = plan.to.parent_path();
  // The folder is noted only when it doesn't exist yet, so this check must come before the folder
  // is made. Recovery removes a noted folder if it is empty, and one that was there already must
  // not be noted.
  const std::optional<std::string> created = exists_on_disk(dir) ? std::nullopt : std::optional(text::path_text(dir));
  auto id = ids::new_id();
  conn.prepare(
          "INSERT INTO transfers (id, track_id, from_path, to_path, mode, status, undo_token, created_dir, created_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, 'started', ?6, ?7, ?8)")
      .bind_all(id, plan.id, text::path_text(plan.from), text::path_text(plan.to),
                config::to_string(config.inbox.transfer), undo_token, created, now)
      .run();
  return id;
}

// Only a 'started' row changes, so a late call can't turn a finished or undone transfer into a
// failed one.
void note_keep_failed(db::Connection& conn, std::string_view transfer_id, std::string_view error, std::int64_t now) {
  conn.prepare("UPDATE transfers SET status = 'failed', error = ?2, finished_at = ?3 WHERE id = ?1 AND status = 'started'")
      .bind_all(transfer_id, error, now)
      .run();
}

// Keeps the order of `ids` and returns those still lying where this token's keep put them,
// provided they have a genre code or labels that aren't blank.
std::vector<std::string> kept_tracks_to_tag(db::Connection& conn, std::string_view undo_token,
                                            const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  auto st = conn.prepare(
      "SELECT 1 FROM tracks k JOIN transfers t ON t.track_id = k.id AND t.to_path = k.path "
      "WHERE k.id = ?1 AND t.undo_token = ?2 AND t.status = 'done' AND k.role = 'library' "
      "AND (k.genre_code IS NOT NULL OR trim(k.labels) != '')");
  for (const auto& id : ids) {
    // The statement is reused for each id, and SQLite needs a reset before a stepped statement can
    // take new values.
    st.reset();
    st.bind_all(id, undo_token);
    if (st.step()) out.push_back(id);
  }
  return out;
}

// Repeats the checks of plan_undo_keep, since the track may have changed after planning, and
// returns the reason for a refusal. Checks and the change to 'undoing' share one transaction;
// nullopt means the file step may start.
std::optional<std::string> begin_undo(db::Connection& conn, const PlannedUndo& undo) {
  std::optional<std::string> refused;
  conn.transaction([&] {
    auto st = conn.prepare(
        "SELECT t.status, k.path, k.tags_written_at FROM transfers t LEFT JOIN tracks k ON k.id = t.track_id "
        "WHERE t.id = ?1");
    st.bind(1, undo.transfer_id);
    if (!st.step() || st.row().get<std::string>(0) != "done") {
      refused = "the keep has been undone already";
      return;
    }
    const auto path = st.row().get<std::optional<std::string>>(1);
    // A track row that no longer exists gives an empty path through the LEFT JOIN and is refused
    // here too.
    if (path != text::path_text(undo.to)) {
      refused = "the file has moved since it was kept";
    } else if (st.row().get<std::optional<std::int64_t>>(2)) {
      refused = "its tags have been written since it was kept";
    } else if (has_cut_off_write(conn, undo.track_id)) {
      // A tag write cut off between its file step and its record: the file may hold new tags.
      refused = "its tags may have been written since it was kept";
    } else if (path_held_by(conn, text::path_text(undo.from), undo.track_id)) {
      refused = "another track now holds its Inbox path " + text::path_text(undo.from);
    } else {
      conn.prepare("UPDATE transfers SET status = 'undoing' WHERE id = ?1").bind_all(undo.transfer_id).run();
    }
  });
  return refused;
}

// Back at 'done', the transfer can be planned for undoing again.
void abandon_undo(db::Connection& conn, const PlannedUndo& undo) {
  conn.prepare("UPDATE transfers SET status = 'done' WHERE id = ?1 AND status = 'undoing'")
      .bind_all(undo.transfer_id)
      .run();
}

// Puts the file back at `to` after perform_undo has run: an undone copy is copied again from the
// original, an undone move is moved again. Exceptions come back as text, so a caller has just one
// kind of failure to handle.
std::optional<std::string> revert_undo(transfer::Fs& fs, const PlannedUndo& undo) {
  try {
    std::error_code ec;
    std::filesystem::create_directories(undo.to.parent_path(), ec);
    if (ec) return transfer::system_error_text(ec);
    auto error = put_in_place(fs, undo.from, undo.to, undo.copy);
    if (!error.empty()) return error;
    return std::nullopt;
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace morvel_core::curation
