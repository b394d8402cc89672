// Track lists, counts, batches and code moves.

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <sqlite3.h>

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

// Where a statement finds the rows hidden by the default visibility: a temporary table, rebuilt
// only when the database changed; inside a transaction (whose rollback could undo a rebuild) the
// subquery itself.
std::string hidden_source(Connection& conn) {
  if (conn.in_transaction()) return std::string(hidden_rows);
  constexpr std::string_view name = "temp.morvel_hidden";
  if (!conn.is_current(name)) {
    conn.exec("CREATE TEMP TABLE IF NOT EXISTS morvel_hidden(id INTEGER PRIMARY KEY)");
    conn.exec("DELETE FROM temp.morvel_hidden");
    // The primary key drops rows named twice, so the union need not.
    std::string fill(hidden_rows);
    fill.replace(fill.find(" UNION "), 7, " UNION ALL ");
    conn.exec("INSERT OR IGNORE INTO temp.morvel_hidden(id) " + fill);
    conn.mark_current(name);
  }
  return "SELECT id FROM temp.morvel_hidden";
}

// The filter's clause with the hidden rows named by `hidden`.
std::string visible_clause(const Filter& f, const std::string& hidden) {
  if (!f.hides_rows) return f.clause;
  return fmt::format("{} AND rowid NOT IN ({})", f.unhidden_clause, hidden);
}

// The hidden rows that the filter's other conditions select, read from the hidden set outwards
// (the join order is fixed, so SQLite never walks the whole table to test each row against it).
std::string hidden_tracks(const Filter& f, const std::string& hidden) {
  return fmt::format("({}) AS h CROSS JOIN tracks ON tracks.rowid = h.id {}", hidden, f.unhidden_clause);
}

// Rows hidden by the default visibility are few; counting them and taking them off is much faster
// than testing each row of the table against them.
std::string count_sql(const Filter& f, const std::string& hidden) {
  if (!f.hides_rows) return fmt::format("SELECT COUNT(*) FROM tracks {}", f.clause);
  return fmt::format("SELECT (SELECT COUNT(*) FROM tracks {}) - (SELECT COUNT(*) FROM {})", f.unhidden_clause,
                     hidden_tracks(f, hidden));
}

const std::string& track_by_rowid() {
  static const std::string sql = fmt::format("SELECT {} FROM tracks WHERE rowid = ?1", track_columns);
  return sql;
}

using CodeKey = std::pair<std::optional<std::string>, std::int32_t>;

// Adds the (genre_code, energy) pair of every row selected from `from` to counts, or takes them off
// (sign -1). Grouping here instead of with GROUP BY lets SQLite stream the pairs from whichever
// index serves the filter, without a sort.
void tally(Connection& conn, const std::string& from, const std::vector<std::string>& params,
           std::map<CodeKey, std::int64_t>& counts, int sign) {
  auto st = conn.prepare(fmt::format("SELECT genre_code, energy FROM {}", from));
  bind_texts(st, params);
  CodeKey key;
  while (st.step()) {
    const Row r = st.row();
    key.first = r.get<std::optional<std::string>>(0);
    key.second = r.get<std::int32_t>(1);
    counts[key] += sign;
  }
}

// A read transaction for the statements of one answer, unless the caller has one open. Outside
// one, every statement run begins and ends a read of its own: a page of 5,000 rows read one by one
// took and dropped the log's read lock 5,000 times (a third of the list's time). Inside one, the
// total and the page also come from the same state of the database.
class ReadTransaction {
 public:
  explicit ReadTransaction(Connection& conn) : conn_(conn), own_(!conn.in_transaction()) {
    if (own_) conn_.exec("BEGIN DEFERRED");
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  ~ReadTransaction() {
    // Nothing was written: ending it either way gives up the snapshot.
    if (own_ && conn_.in_transaction()) sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }

 private:
  Connection& conn_;
  bool own_;
};

}  // namespace

namespace {

// The rows of `ids` (comma-separated) that the clause selects, in the page's order.
std::vector<std::int64_t> rowids_among(Connection& conn, const std::string& clause, const std::string& order,
                                       std::vector<std::string> params, std::string_view ids) {
  std::string marks;
  std::size_t from = 0;
  while (from <= ids.size()) {
    std::size_t end = ids.find(',', from);
    if (end == std::string_view::npos) end = ids.size();
    const std::string_view id = ids.substr(from, end - from);
    if (!id.empty()) {
      params.emplace_back(id);
      marks += fmt::format("{}?{}", marks.empty() ? "" : ", ", params.size());
    }
    from = end + 1;
  }
  std::vector<std::int64_t> out;
  if (marks.empty()) return out;
  auto st = conn.prepare(fmt::format("SELECT rowid FROM tracks {} {} id IN ({}) ORDER BY {}", clause,
                                     clause.empty() ? "WHERE" : "AND", marks, order));
  bind_texts(st, params);
  while (st.step()) out.push_back(st.row().get<std::int64_t>(0));
  return out;
}

}  // namespace

TrackPage list_tracks(Connection& conn, const TrackQuery& q) {
  const Filter f = track_filter(q);
  // (Before the transaction: the hidden rows' table is rebuilt, when needed, outside one.)
  const std::string hidden = f.hides_rows ? hidden_source(conn) : std::string();
  const ReadTransaction snapshot(conn);
  const std::string clause = visible_clause(f, hidden);
  std::vector<std::string> params = f.params;
  const std::string order = order_by(q, params);
  const std::uint32_t limit = std::min(q.limit.value_or(default_page), max_page);
  const std::uint32_t offset = q.offset.value_or(0);
  // The rows after `after` in the "added" order, as a test of each row (1 or 0).
  std::string past = "1";
  if (q.after && !q.ids) {
    const Added after = Added::parse(*q.after);
    params.push_back(std::to_string(after.at));
    params.push_back(after.path);
    past = fmt::format(
        "(COALESCE(kept_at, first_seen_at) < CAST(?{0} AS INTEGER) OR "
        "(COALESCE(kept_at, first_seen_at) = CAST(?{0} AS INTEGER) AND path > ?{1}))",
        params.size() - 1, params.size());
  }
  TrackPage page;
  // The page is chosen by rowid first, then its rows are read: sorts and skipped rows then carry
  // only the sort keys, and an index that holds them answers the walk without the table.
  std::vector<std::int64_t> rowids;
  if (f.searches) {
    // A text search reads every row anyway: one pass over the table finds all matches in order,
    // which gives the total and the page together (an index walk would read the table row by row
    // in index order, and the count would read it all again).
    auto st = conn.prepare(fmt::format("SELECT rowid, {} FROM tracks NOT INDEXED {} ORDER BY {}", past, clause, order));
    bind_texts(st, params);
    std::int64_t total = 0;
    std::int64_t passed = 0;  // rows past `after`
    while (st.step()) {
      ++total;
      if (q.ids || st.row().get<std::int64_t>(1) == 0) continue;
      if (passed >= offset && passed - offset < limit) rowids.push_back(st.row().get<std::int64_t>(0));
      ++passed;
    }
    page.total = clamp_u32(total);
  } else {
    {
      auto st = conn.prepare(count_sql(f, hidden));
      bind_texts(st, f.params);
      if (st.step()) page.total = clamp_u32(st.row().get<std::int64_t>(0));
    }
    if (!q.ids) {
      const std::size_t n = params.size();
      const std::string where = past == "1" ? clause : fmt::format("{} {} {}", clause, clause.empty() ? "WHERE" : "AND", past);
      auto st = conn.prepare(
          fmt::format("SELECT rowid FROM tracks {} ORDER BY {} LIMIT ?{} OFFSET ?{}", where, order, n + 1, n + 2));
      bind_texts(st, params);
      st.bind(static_cast<int>(n + 1), limit);
      st.bind(static_cast<int>(n + 2), offset);
      while (st.step()) rowids.push_back(st.row().get<std::int64_t>(0));
    }
  }
  if (q.ids) rowids = rowids_among(conn, clause, order, params, *q.ids);
  page.tracks.reserve(rowids.size());
  auto row = conn.prepare(track_by_rowid());
  for (const std::int64_t id : rowids) {
    row.bind(1, id);
    if (row.step()) page.tracks.push_back(Track::from_row(row.row()));
    row.reset();
  }
  return page;
}

std::vector<CodeCount> code_counts(Connection& conn, const TrackQuery& q) {
  const Filter f = track_filter(q);
  // Ordered as GROUP BY genre_code, energy gives them: no code first, then codes in byte order,
  // then energy.
  std::map<CodeKey, std::int64_t> counts;
  if (f.hides_rows) {
    // All rows, then the few hidden ones taken off.
    const std::string source = hidden_source(conn);
    tally(conn, "tracks " + f.unhidden_clause, f.params, counts, 1);
    tally(conn, hidden_tracks(f, source), f.params, counts, -1);
  } else {
    tally(conn, "tracks " + f.clause, f.params, counts, 1);
  }
  std::vector<CodeCount> out;
  for (auto& [key, n] : counts) {
    if (n > 0) out.push_back({key.first, key.second, clamp_u32(n)});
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
  // All of the folder's rows, read from an index that holds their state (rows only ever have one
  // of the two roles), less those of its skipped releases: skips are few, each one looked up on
  // its own, where a test per row would read every row from the table.
  constexpr std::string_view sums =
      "SELECT COALESCE(SUM(state = 'ok'), 0), COALESCE(SUM(state = 'unreadable'), 0), "
      "COALESCE(SUM(state = 'missing'), 0) FROM tracks WHERE role IN ('inbox', 'library') AND folder = ?1";
  static const std::string all_sql(sums);
  static const std::string release_sql = fmt::format("{} AND release_dir = ?2", sums);
  static const std::string loose_sql = fmt::format("{} AND release_dir IS NULL", sums);
  std::int64_t ok = 0;
  std::int64_t unreadable = 0;
  std::int64_t missing = 0;
  const auto add = [&](Statement& st, std::int64_t sign) {
    if (!st.step()) return;
    const Row r = st.row();
    ok += sign * r.get<std::int64_t>(0);
    unreadable += sign * r.get<std::int64_t>(1);
    missing += sign * r.get<std::int64_t>(2);
  };
  auto all = conn.prepare(all_sql);
  add(all.bind(1, folder), 1);
  std::vector<std::string> skips;
  auto sk = conn.prepare("SELECT release_dir FROM skipped_releases WHERE folder = ?1");
  sk.bind(1, folder);
  while (sk.step()) skips.push_back(sk.row().get<std::string>(0));
  for (const auto& key : skips) {
    // The loose files of a folder are its rows without a release folder ("" stands for none).
    auto release = conn.prepare(release_sql);
    add(release.bind_all(folder, key), -1);
    if (key.empty()) {
      auto loose = conn.prepare(loose_sql);
      add(loose.bind(1, folder), -1);
    }
  }
  FolderCounts c;
  c.tracks = clamp_u32(ok);
  c.unreadable = clamp_u32(unreadable);
  c.missing = clamp_u32(missing);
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
