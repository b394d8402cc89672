#include "releases/rows.hpp"

#include <array>
#include <string>

namespace morvel_core::releases {
namespace detail {
namespace {

constexpr std::string_view select_rows =
    "SELECT folder, COALESCE(release_dir, ''), artist, album_artist, original_album, year,\n"
    "format, duration_ms, mtime, state, title, mix, label, rel_path\n"
    "FROM tracks\n"
    "WHERE ";
constexpr std::string_view by_folder = "\nAND folder = ?1";
constexpr std::string_view by_key = "\nAND COALESCE(release_dir, '') = ?2";
constexpr std::string_view by_skipped =
    "\nAND EXISTS(SELECT 1 FROM skipped_releases s\n"
    "WHERE s.folder = tracks.folder AND s.release_dir = COALESCE(tracks.release_dir, '')) = ?3";

// The statement for the filters in use. A filter that is off leaves its line out (rather than
// "?n IS NULL OR ..."), so a folder or a release is looked up through the index.
const std::string& statement(bool folder, bool key, bool skipped) {
  static const std::array<std::string, 8> texts = [] {
    std::array<std::string, 8> out;
    for (int i = 0; i < 8; ++i) {
      std::string sql(select_rows);
      sql += untriaged_condition;
      if (i & 1) sql += by_folder;
      if (i & 2) sql += by_key;
      if (i & 4) sql += by_skipped;
      out[static_cast<std::size_t>(i)] = std::move(sql);
    }
    return out;
  }();
  return texts[(folder ? 1U : 0U) | (key ? 2U : 0U) | (skipped ? 4U : 0U)];
}

// The file's path inside its release folder: rel_path without the leading "{key}/".
std::string_view inner_path(std::string_view rel_path, std::string_view key) {
  if (rel_path.size() > key.size() && rel_path.starts_with(key) && rel_path[key.size()] == '/') {
    return rel_path.substr(key.size() + 1);
  }
  return rel_path;
}

}  // namespace

std::vector<Row> read_rows(db::Connection& conn, std::optional<std::string_view> folder,
                           std::optional<std::string_view> key, std::optional<bool> skipped, bool search_text) {
  auto st = conn.prepare(statement(folder.has_value(), key.has_value(), skipped.has_value()));
  if (folder) st.bind(1, *folder);
  if (key) st.bind(2, *key);
  if (skipped) st.bind(3, *skipped);

  std::vector<Row> rows;
  std::string joined;
  while (st.step()) {
    const auto r = st.row();
    Row row;
    row.folder = r.get<std::string>(0);
    row.release_dir = r.get<std::string>(1);
    row.artist = r.get<std::optional<std::string>>(2);
    row.album_artist = r.get<std::optional<std::string>>(3);
    row.original_album = r.get<std::optional<std::string>>(4);
    row.year = r.get<std::optional<std::int32_t>>(5);
    row.format = r.get<std::string>(6);
    row.duration_ms = r.get<std::optional<std::int64_t>>(7);
    row.mtime = r.get<std::int64_t>(8);
    row.unreadable = r.get<std::string>(9) == "unreadable";
    if (search_text) {
      joined.clear();
      bool first = true;
      const auto add = [&](std::string_view value) {
        if (!first) joined += ' ';
        joined += value;
        first = false;
      };
      for (const auto* value : {&row.artist, &row.album_artist, &row.original_album}) {
        if (*value) add(**value);
      }
      for (const int column : {10, 11, 12}) {
        if (!r.is_null(column)) add(r.get<std::string>(column));
      }
      if (!r.is_null(13)) add(inner_path(r.get<std::string>(13), row.release_dir));
      row.search_text = fold(joined);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace detail

std::vector<Row> load_rows(db::Connection& conn, std::optional<std::string_view> folder,
                           std::optional<std::string_view> key, std::optional<bool> skipped) {
  return detail::read_rows(conn, folder, key, skipped, true);
}

}  // namespace morvel_core::releases
