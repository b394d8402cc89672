// One release in full, skips, and the small questions the Inbox views ask.

#include <algorithm>
#include <array>
#include <utility>

#include "morvel_core/releases.hpp"
#include "releases/rows.hpp"

namespace morvel_core::releases {
namespace {

// Answers questions about a release, named by its folder and key, and keeps the list of skipped
// ones. A track belongs to a release through COALESCE(release_dir, ''), so tracks with no
// release_dir share the release with the empty key. Skips are rows in a table of their own and
// leave the track rows untouched. The two counts therefore compare both tables, matching on folder
// and key.
std::string sql(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const auto p : parts) out += p;
  return out;
}

// Starts with AND, so it must follow another condition. Folder has to be bound as ?1 and key as
// ?2, the order in which bind_all receives them.
constexpr std::string_view of_release = "AND folder = ?1 AND COALESCE(release_dir, '') = ?2";

}  // namespace

std::optional<ReleaseDetail> release_detail(db::Connection& conn, std::string_view folder, std::string_view key) {
  const std::vector<Row> rows = load_rows(conn, folder, key, std::nullopt);
  if (rows.empty()) return std::nullopt;
  // The references point into rows, which must stay alive and unchanged until summarize returns.
  const std::vector<std::reference_wrapper<const Row>> refs(rows.begin(), rows.end());
  ReleaseDetail d;
  d.release = summarize(folder, key, refs);
  d.release.skipped = is_skipped(conn, folder, key);

  // Built once, on the first call; folder and key are bound afterwards, so the same text serves
  // every release.
  static const std::string tracks_sql =
      sql({"SELECT ", db::track_columns, " FROM tracks\nWHERE ", untriaged_condition, "\n", of_release});
  auto st = conn.prepare(tracks_sql);
  st.bind_all(folder, key);
  d.groups = group_tracks(db::Track::all_from(st));
  return d;
}

// Filters on role and state directly instead of through untriaged_condition. The paths come in
// rel_path order, and a limit of 0 gives an empty list.
std::vector<std::string> release_paths(db::Connection& conn, std::string_view folder, std::string_view key,
                                       std::uint32_t limit) {
  auto st = conn.prepare(
      "SELECT path FROM tracks WHERE role = 'inbox' AND state = 'ok' AND folder = ?1\n"
      "AND COALESCE(release_dir, '') = ?2 ORDER BY rel_path LIMIT ?3");
  st.bind_all(folder, key, limit);
  std::vector<std::string> paths;
  while (st.step()) paths.push_back(st.row().get<std::string>(0));
  return paths;
}

bool release_exists(db::Connection& conn, std::string_view folder, std::string_view key) {
  static const std::string exists_sql =
      sql({"SELECT EXISTS(SELECT 1 FROM tracks WHERE ", untriaged_condition, "\n", of_release, ")"});
  auto st = conn.prepare(exists_sql);
  st.bind_all(folder, key);
  return st.step() && st.row().get<bool>(0);
}

bool is_skipped(db::Connection& conn, std::string_view folder, std::string_view key) {
  auto st = conn.prepare("SELECT EXISTS(SELECT 1 FROM skipped_releases WHERE folder = ?1 AND release_dir = ?2)");
  st.bind_all(folder, key);
  return st.step() && st.row().get<bool>(0);
}

// On a uniqueness conflict the insert does nothing, so the row already stored keeps its
// skipped_at.
void skip_release(db::Connection& conn, std::string_view folder, std::string_view key, std::int64_t time) {
  auto st = conn.prepare("INSERT OR IGNORE INTO skipped_releases (folder, release_dir, skipped_at) VALUES (?1, ?2, ?3)");
  st.bind_all(folder, key, time);
  st.run();
}

bool unskip_release(db::Connection& conn, std::string_view folder, std::string_view key) {
  auto st = conn.prepare("DELETE FROM skipped_releases WHERE folder = ?1 AND release_dir = ?2");
  st.bind_all(folder, key);
  return st.run() > 0;
}

std::uint32_t count_skipped(db::Connection& conn, std::optional<std::string_view> folder) {
  // The skips are few: each is looked up among the untriaged rows of its release.
  static const std::array<std::string, 2> texts = [] {
    std::array<std::string, 2> out;
    for (const bool by_folder : {false, true}) {
      // A skip is counted only while its release still has an untriaged track. One whose tracks
      // are all triaged stays in the table but adds nothing.
      out[by_folder ? 1 : 0] =
          sql({"SELECT COUNT(*) FROM skipped_releases AS s WHERE ", by_folder ? "s.folder = ?1 AND " : "",
               "EXISTS (SELECT 1 FROM tracks WHERE ", untriaged_condition,
               "\nAND folder = s.folder AND COALESCE(release_dir, '') = s.release_dir)"});
    }
    return out;
  }();
  auto st = conn.prepare(texts[folder ? 1 : 0]);
  // Only the text at index 1 has a parameter, so nothing is bound when all folders are counted.
  if (folder) st.bind(1, *folder);
  return st.step() ? st.row().get<std::uint32_t>(0) : 0;
}

// Counts tracks, not releases, and leaves out those of skipped releases. The COALESCE in the
// subquery matters for tracks with no release_dir: NULL never equals '', so without it they would
// be counted even when the empty key is skipped.
std::uint32_t untriaged_count(db::Connection& conn, std::string_view folder) {
  static const std::string count_sql =
      sql({"SELECT COUNT(*) FROM tracks WHERE ", untriaged_condition, " AND folder = ?1\n",
           "AND NOT EXISTS (SELECT 1 FROM skipped_releases s\n",
           "WHERE s.folder = tracks.folder AND s.release_dir = COALESCE(tracks.release_dir, ''))"});
  auto st = conn.prepare(count_sql);
  st.bind(1, folder);
  return st.step() ? st.row().get<std::uint32_t>(0) : 0;
}

}  // namespace morvel_core::releases
