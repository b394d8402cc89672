// The database side of deletes and discards: marking, unmarking and the rows after a disposal.

#include "morvel_core/curation/deletes.hpp"

#include <unordered_map>

#include <nlohmann/json.hpp>

#include "morvel_core/db/unflushed.hpp"
#include "morvel_core/text.hpp"

namespace morvel_core::curation {

namespace {

// The ids as one JSON array, which SQL reads back with json_each: one statement for any number of
// tracks. Ids are ours and valid UTF-8; a text that isn't can't name a track.
std::string id_list(const std::vector<std::string>& ids) {
  return nlohmann::json(ids).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> mark_pending_delete(db::Connection& conn,
                                                                     const std::vector<std::string>& ids) {
  // One UPDATE rather than one per track: each row is found through the id index (the "+" keeps
  // SQLite from walking every row of a state instead). The marks need no flush of their own: the
  // server sets pending tracks back to ok as it starts, so a power cut that loses them changes
  // nothing, and the disposal's own record flushes them first.
  std::unordered_map<std::string, std::string> paths;
  const db::UnflushedCommits unflushed(conn);
  conn.transaction([&] {
    auto mark = conn.prepare(
        "UPDATE tracks SET state = 'pending_delete' WHERE id IN (SELECT value FROM json_each(?1)) "
        "AND +state IN ('ok', 'unreadable') RETURNING id, path");
    mark.bind(1, id_list(ids));
    while (mark.step()) paths.emplace(mark.row().get<std::string>(0), mark.row().get<std::string>(1));
  });
  std::vector<std::pair<std::string, std::string>> marked;
  marked.reserve(paths.size());
  for (const auto& id : ids) {
    const auto it = paths.find(id);
    if (it == paths.end()) continue;  // not marked, or listed twice
    marked.emplace_back(id, std::move(it->second));
    paths.erase(it);
  }
  return marked;
}

std::int64_t undo_pending_delete(db::Connection& conn, const std::vector<std::string>& ids) {
  // One statement: one per track would make an undo of a large delete take long. Unflushed, like
  // the marks: a pending track lost to a power cut is set back to ok on the next start anyway.
  const db::UnflushedCommits unflushed(conn);
  return conn.transaction([&] {
    auto restore = conn.prepare(
        "UPDATE tracks SET state = 'ok' WHERE id IN (SELECT value FROM json_each(?1)) AND +state = 'pending_delete'");
    restore.bind(1, id_list(ids));
    return restore.run();
  });
}

bool still_pending(db::Connection& conn, std::string_view id) {
  auto st = conn.prepare("SELECT EXISTS(SELECT 1 FROM tracks WHERE id = ?1 AND state = 'pending_delete')");
  st.bind(1, id);
  return st.step() && st.row().get<bool>(0);
}

std::int64_t restore_pending_deletes(db::Connection& conn) {
  return conn.prepare("UPDATE tracks SET state = 'ok' WHERE state = 'pending_delete'").run();
}

void hide_discarded(db::Connection& conn, std::string_view id, std::int64_t now) {
  conn.transaction([&] {
    conn.prepare(
            "INSERT OR IGNORE INTO discarded_files (path, discarded_at) "
            "SELECT path, ?2 FROM tracks WHERE id = ?1 AND role = 'inbox'")
        .bind_all(id, now)
        .run();
    conn.prepare("UPDATE tracks SET state = 'ok' WHERE id = ?1 AND state = 'pending_delete'").bind(1, id).run();
  });
}

void forget_track(db::Connection& conn, std::string_view id, std::int64_t now) {
  conn.transaction([&] {
    conn.prepare(
            "INSERT OR IGNORE INTO discarded_files (path, discarded_at) "
            "SELECT source_path, ?2 FROM tracks WHERE id = ?1 AND role = 'library' AND source_path IS NOT NULL")
        .bind_all(id, now)
        .run();
    conn.prepare("DELETE FROM tracks WHERE id = ?1").bind(1, id).run();
  });
}

void forget_release(db::Connection& conn, std::string_view folder, std::string_view release_dir,
                    const std::filesystem::path& release_path) {
  const std::string prefix = text::path_text(release_path) + "/";
  conn.transaction([&] {
    conn.prepare("DELETE FROM tracks WHERE role = 'inbox' AND folder = ?1 AND release_dir = ?2")
        .bind_all(folder, release_dir)
        .run();
    conn.prepare("DELETE FROM skipped_releases WHERE folder = ?1 AND release_dir = ?2")
        .bind_all(folder, release_dir)
        .run();
    conn.prepare("DELETE FROM discarded_files WHERE substr(path, 1, length(?1)) = ?1").bind(1, prefix).run();
  });
}

}  // namespace morvel_core::curation
