// The database side of deletes and discards: marking, unmarking and the rows after a disposal.

#include "morvel_core/curation/deletes.hpp"

#include "morvel_core/text.hpp"

namespace morvel_core::curation {

std::vector<std::pair<std::string, std::string>> mark_pending_delete(db::Connection& conn,
                                                                     const std::vector<std::string>& ids) {
  return conn.transaction([&] {
    std::vector<std::pair<std::string, std::string>> marked;
    auto mark = conn.prepare(
        "UPDATE tracks SET state = 'pending_delete' WHERE id = ?1 AND state IN ('ok', 'unreadable') RETURNING path");
    for (const auto& id : ids) {
      mark.reset();
      mark.bind(1, id);
      if (!mark.step()) continue;
      marked.emplace_back(id, mark.row().get<std::string>(0));
      while (mark.step()) {
      }
    }
    return marked;
  });
}

std::int64_t undo_pending_delete(db::Connection& conn, const std::vector<std::string>& ids) {
  // One transaction: a commit per track would make an undo of a large delete take seconds.
  return conn.transaction([&] {
    std::int64_t changed = 0;
    auto restore = conn.prepare("UPDATE tracks SET state = 'ok' WHERE id = ?1 AND state = 'pending_delete'");
    for (const auto& id : ids) {
      restore.reset();
      restore.bind(1, id);
      changed += restore.run();
    }
    return changed;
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
