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

using Marked = std::vector<std::pair<std::string, std::string>>;

// Marks the tracks; with a request, notes it with them in the same transaction.
Marked mark(db::Connection& conn, const std::vector<std::string>& ids, DeleteRequest* request, std::int64_t now) {
  // One UPDATE rather than one per track: each row is found through the id index (the "+" keeps
  // SQLite from walking every row of a state instead). The marks need no flush of their own: a
  // power cut that loses them loses the noted request with them, so the files stay where they are
  // and the tracks as they were; the disposal's own record flushes them first.
  const db::UnflushedCommits unflushed(conn);
  return conn.transaction([&] {
    std::unordered_map<std::string, std::string> paths;
    auto st = conn.prepare(
        "UPDATE tracks SET state = 'pending_delete' WHERE id IN (SELECT value FROM json_each(?1)) "
        "AND +state IN ('ok', 'unreadable') RETURNING id, path");
    st.bind(1, id_list(ids));
    while (st.step()) paths.emplace(st.row().get<std::string>(0), st.row().get<std::string>(1));
    Marked marked;
    marked.reserve(paths.size());
    for (const auto& id : ids) {
      const auto it = paths.find(id);
      if (it == paths.end()) continue;  // not marked, or listed twice
      marked.emplace_back(id, std::move(it->second));
      paths.erase(it);
    }
    if (request != nullptr) {
      request->tracks = marked;
      const auto move = request->move;
      conn.prepare(
              "INSERT INTO pending_deletes (undo_token, status, due_at, mode, folder, move_folder, move_key, "
              "move_path, tracks, created_at) VALUES (?1, 'waiting', ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")
          .bind_all(request->undo_token, request->due_at, config::to_string(request->mode), request->folder,
                    move ? std::optional(move->folder) : std::nullopt, move ? std::optional(move->key) : std::nullopt,
                    move ? std::optional(move->path) : std::nullopt,
                    nlohmann::json(marked).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), now)
          .run();
    }
    return marked;
  });
}

}  // namespace

Marked mark_pending_delete(db::Connection& conn, const std::vector<std::string>& ids) {
  return mark(conn, ids, nullptr, 0);
}

Marked mark_pending_delete(db::Connection& conn, const std::vector<std::string>& ids, DeleteRequest request,
                           std::int64_t now) {
  return mark(conn, ids, &request, now);
}

std::int64_t undo_pending_delete(db::Connection& conn, const std::vector<std::string>& ids,
                                 std::optional<std::string_view> undo_token) {
  // One statement: one per track would make an undo of a large delete take long. Unflushed, like
  // the marks: an undo lost to a power cut leaves its request waiting, and the next start puts
  // back every request still in its window.
  const db::UnflushedCommits unflushed(conn);
  return conn.transaction([&] {
    auto restore = conn.prepare(
        "UPDATE tracks SET state = 'ok' WHERE id IN (SELECT value FROM json_each(?1)) AND +state = 'pending_delete'");
    restore.bind(1, id_list(ids));
    const auto n = restore.run();
    if (undo_token) end_disposal(conn, *undo_token);
    return n;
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
