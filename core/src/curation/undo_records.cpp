// The database stages of an undo: which transfers of a token can be undone, and recording one.

#include <sqlite3.h>

#include "curation/held_names.hpp"
#include "morvel_core/curation/names.hpp"
#include "morvel_core/curation/undo.hpp"
#include "morvel_core/text.hpp"

namespace morvel_core::curation {
namespace {

constexpr std::string_view plan_sql =
    "SELECT t.id, t.track_id, t.from_path, t.to_path, t.mode, t.created_dir, k.path, k.tags_written_at, "
    "EXISTS (SELECT 1 FROM tag_writes w WHERE w.track_id = t.track_id AND w.written_at IS NULL AND w.error IS NULL), "
    "t.kept_device, t.kept_inode "
    "FROM transfers t LEFT JOIN tracks k ON k.id = t.track_id "
    "WHERE t.undo_token = ?1 AND t.status = 'done'";

// The track goes back only while it is still where the keep put it and nothing wrote its tags:
// the file work of the undo ran on what the plan saw.
constexpr std::string_view restore_sql =
    "UPDATE tracks SET path = ?2, folder = ?3, role = 'inbox', batch = NULL, release_dir = ?4, rel_path = ?5, "
    "kept_at = NULL, source_path = NULL, to_confirm = 0 "
    "WHERE id = ?1 AND path = ?6 AND tags_written_at IS NULL";

// The release folder of a path inside an Inbox folder: its first component when the file lies
// in a sub-folder.
std::optional<std::string> release_of(std::string_view rel_path) {
  const auto slash = rel_path.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  const auto first = rel_path.substr(0, slash);
  if (first == "." || first == "..") return std::nullopt;
  return std::string(first);
}

}  // namespace

UndoPlan plan_undo_keep(db::Connection& conn, std::string_view undo_token) {
  UndoPlan plan;
  auto st = conn.prepare(plan_sql);
  st.bind(1, undo_token);
  while (st.step()) {
    const auto row = st.row();
    const auto to_path = row.get<std::string>(3);
    PlannedUndo undo{row.get<std::string>(0),
                     row.get<std::string>(1),
                     row.get<std::string>(2),
                     to_path,
                     row.get<std::string>(4) == "copy",
                     std::nullopt,
                     std::nullopt};
    if (const auto dir = row.get<std::optional<std::string>>(5)) undo.created_dir = *dir;
    const auto device = row.get<std::optional<std::int64_t>>(9);
    const auto inode = row.get<std::optional<std::int64_t>>(10);
    if (device && inode) undo.kept = KeptFile{*device, *inode};
    const auto path = row.get<std::optional<std::string>>(6);
    const auto tags_written_at = row.get<std::optional<std::int64_t>>(7);
    if (path != to_path) {
      plan.failed.push_back({undo.track_id, "the file has moved since it was kept"});
    } else if (tags_written_at) {
      plan.failed.push_back({undo.track_id, "its tags have been written since it was kept"});
    } else if (row.get<std::int64_t>(8) != 0) {
      // A tag write cut off between its file step and its record: the file may hold new tags.
      plan.failed.push_back({undo.track_id, "its tags may have been written since it was kept"});
    } else {
      plan.planned.push_back(std::move(undo));
    }
  }
  return plan;
}

void apply_undo_keep(db::Connection& conn, const config::Config& config, const PlannedUndo& undo, std::int64_t now) {
  const auto from = text::path_text(undo.from);
  std::string folder;
  std::string rel_path;
  std::optional<std::string> release_dir;
  if (const auto* f = config.folder_of(undo.from)) {
    folder = f->name;
    rel_path = rel_string(undo.from, f->path);
    release_dir = release_of(rel_path);
  }
  conn.transaction([&] {
    // A row a scan made of the Inbox file a copy left behind gives way; a track with anything of
    // the user's keeps its path.
    if (const auto holder = path_held_by(conn, from, undo.track_id)) {
      throw UndoConflict("another track (" + *holder + ") holds " + from);
    }
    drop_bare_rows_at(conn, from, undo.track_id);
    const auto changed = conn.prepare(restore_sql)
                             .bind_all(undo.track_id, from, folder, release_dir, rel_path, text::path_text(undo.to))
                             .run();
    if (changed == 0) {
      throw UndoConflict("the track changed while it was being undone; its file is now at " +
                         text::path_text(undo.from));
    }
    conn.prepare("UPDATE transfers SET status = 'undone', finished_at = ?2 WHERE id = ?1")
        .bind_all(undo.transfer_id, now)
        .run();
  });
}

}  // namespace morvel_core::curation
