// Track lists, counts, batches and code moves.

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "morvel_core/db/query.hpp"

namespace morvel_core::db {

namespace {

std::uint32_t clamp_u32(std::int64_t n) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, 0, std::numeric_limits<std::uint32_t>::max()));
}

void bind_texts(Statement& st, const std::vector<std::string>& params) {
  int i = 0;
  for (const auto& p : params) st.bind(++i, p);
}

// The ORDER BY text of a sort name, adding the crate ranking's parameters to params.
std::string order_by(const TrackQuery& q, std::vector<std::string>& params) {
  const std::string_view sort = q.sort ? std::string_view(*q.sort) : std::string_view();
  if (sort == "artist") return "artist COLLATE NOCASE, title COLLATE NOCASE";
  if (sort == "title") return "title COLLATE NOCASE, artist COLLATE NOCASE";
  if (sort == "batch") return "batch DESC, artist COLLATE NOCASE, title COLLATE NOCASE";
  if (sort == "added") return "COALESCE(kept_at, first_seen_at) DESC, path";
  if (sort == "crate") {
    std::string order = "COALESCE(genre_code, '') = '', ";
    // Without positions every genre ranks alike, so the ranking term is left out (a bare 0 in
    // ORDER BY would name a result column and fail).
    if (!q.genre_positions.empty()) {
      std::string whens;
      for (const auto& [code, position] : q.genre_positions) {
        params.push_back(code);
        if (!whens.empty()) whens += ' ';
        whens += fmt::format("WHEN ?{} THEN {}", params.size(), position);
      }
      order += fmt::format("CASE substr(genre_code, 1, instr(genre_code || '.', '.') - 1) {} ELSE {} END, ", whens,
                           std::numeric_limits<std::uint32_t>::max());
    }
    return order + "genre_code, energy, artist COLLATE NOCASE, title COLLATE NOCASE, path";
  }
  return "first_seen_at DESC, release_dir, path";
}

}  // namespace

TrackPage list_tracks(Connection& conn, const TrackQuery& q) {
  const Filter f = track_filter(q);
  TrackPage page;
  {
    auto st = conn.prepare(fmt::format("SELECT COUNT(*) FROM tracks {}", f.clause));
    bind_texts(st, f.params);
    if (st.step()) page.total = clamp_u32(st.row().get<std::int64_t>(0));
  }
  std::vector<std::string> params = f.params;
  const std::string order = order_by(q, params);
  const std::uint32_t limit = std::min(q.limit.value_or(default_page), max_page);
  const std::uint32_t offset = q.offset.value_or(0);
  const std::size_t n = params.size();
  auto st = conn.prepare(fmt::format("SELECT {} FROM tracks {} ORDER BY {} LIMIT ?{} OFFSET ?{}", track_columns,
                                     f.clause, order, n + 1, n + 2));
  bind_texts(st, params);
  st.bind(static_cast<int>(n + 1), limit);
  st.bind(static_cast<int>(n + 2), offset);
  page.tracks.reserve(std::min<std::uint32_t>(limit, page.total));
  while (st.step()) page.tracks.push_back(Track::from_row(st.row()));
  return page;
}

std::vector<CodeCount> code_counts(Connection& conn, const TrackQuery& q) {
  const Filter f = track_filter(q);
  auto st =
      conn.prepare(fmt::format("SELECT genre_code, energy, COUNT(*) FROM tracks {} GROUP BY genre_code, energy", f.clause));
  bind_texts(st, f.params);
  std::vector<CodeCount> out;
  while (st.step()) {
    const Row r = st.row();
    out.push_back({r.get<std::optional<std::string>>(0), r.get<std::int32_t>(1), clamp_u32(r.get<std::int64_t>(2))});
  }
  return out;
}

std::vector<Batch> list_batches(Connection& conn) {
  static const std::string sql = fmt::format(
      "SELECT batch, folder, COUNT(*), SUM({}) FROM tracks "
      "WHERE role = 'library' AND state NOT IN ('missing', 'pending_delete') "
      "GROUP BY folder, batch ORDER BY batch IS NULL, batch DESC",
      untagged_condition);
  auto st = conn.prepare(sql);
  std::vector<Batch> out;
  while (st.step()) {
    const Row r = st.row();
    out.push_back({r.get<std::optional<std::string>>(0), r.get<std::string>(1), clamp_u32(r.get<std::int64_t>(2)),
                   clamp_u32(r.get<std::int64_t>(3))});
  }
  return out;
}

FolderCounts folder_counts(Connection& conn, std::string_view folder) {
  auto st = conn.prepare(
      "SELECT COALESCE(SUM(state = 'ok'), 0), COALESCE(SUM(state = 'unreadable'), 0), "
      "COALESCE(SUM(state = 'missing'), 0) FROM tracks WHERE folder = ?1 AND NOT EXISTS ("
      "SELECT 1 FROM skipped_releases s WHERE s.folder = tracks.folder "
      "AND s.release_dir = COALESCE(tracks.release_dir, ''))");
  st.bind(1, folder);
  FolderCounts c;
  if (st.step()) {
    const Row r = st.row();
    c.tracks = clamp_u32(r.get<std::int64_t>(0));
    c.unreadable = clamp_u32(r.get<std::int64_t>(1));
    c.missing = clamp_u32(r.get<std::int64_t>(2));
  }
  return c;
}

std::int64_t apply_aliases(Connection& conn, const std::map<std::string, std::string>& aliases) {
  std::int64_t changed = 0;
  for (const auto& [from, to] : aliases) {
    auto st = conn.prepare("UPDATE tracks SET genre_code = ?2 WHERE genre_code = ?1");
    st.bind_all(from, to);
    changed += st.run();
  }
  return changed;
}

}  // namespace morvel_core::db
