#include "curation/held_names.hpp"

#include <fmt/format.h>

namespace morvel_core::curation {
namespace {

// A row with nothing of the user's. The genre, energy and labels of a library row can come from
// its file (an edit of them leaves an owed or recorded tag write); those of an Inbox row are the
// user's picks.
constexpr std::string_view bare_row =
    "rating = 0 AND liked = 0 AND play_count = 0 AND last_played_at IS NULL AND kept_at IS NULL "
    "AND tags_written_at IS NULL AND to_confirm = 0 "
    "AND (role != 'inbox' OR (genre_code IS NULL AND energy = 0 AND labels = '')) "
    "AND NOT EXISTS (SELECT 1 FROM owed_tag_writes o WHERE o.track_id = tracks.id) "
    "AND NOT EXISTS (SELECT 1 FROM tag_writes w WHERE w.track_id = tracks.id)";

}  // namespace

std::optional<std::string> path_held_by(db::Connection& conn, std::string_view path, std::string_view id) {
  static const std::string sql =
      fmt::format("SELECT id FROM tracks WHERE path = ?1 AND id != ?2 AND NOT ({}) LIMIT 1", bare_row);
  auto st = conn.prepare(sql);
  st.bind_all(path, id);
  if (!st.step()) return std::nullopt;
  return st.row().get<std::string>(0);
}

void drop_bare_rows_at(db::Connection& conn, std::string_view path, std::string_view id) {
  static const std::string sql = fmt::format("DELETE FROM tracks WHERE path = ?1 AND id != ?2 AND {}", bare_row);
  conn.prepare(sql).bind_all(path, id).run();
}

}  // namespace morvel_core::curation
