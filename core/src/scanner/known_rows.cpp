#include "scanner/known_rows.hpp"

#include <unordered_set>

#include <fmt/format.h>
#include <sqlite3.h>

#include "morvel_core/db/sqlite.hpp"

namespace morvel_core::scanner::detail {

namespace {

// The path, the stamp (columns 1 to 5), then the state and location.
const std::string& row_columns() {
  static const std::string columns =
      fmt::format("path, {}, state, folder, role, batch, release_dir, rel_path", db::stamp_columns);
  return columns;
}

// The stored rows that match `condition`.
std::string select_rows(std::string_view condition) {
  return fmt::format("SELECT {} FROM tracks WHERE {}", row_columns(), condition);
}

StoredRow stored_row(const db::Row& r) {
  using Text = std::optional<std::string>;
  return StoredRow{db::stamp_from(r, 1).value_or(db::FileStamp{}),
                   r.get<std::string>(6),
                   r.get<std::string>(7),
                   r.get<std::string>(8),
                   r.get<Text>(11).value_or(""),
                   r.get<Text>(9),
                   r.get<Text>(10)};
}

// The rows this connection has changed so far, and SQLite's count of commits by other connections:
// equal stamps mean that nobody changed the database in between.
std::pair<std::int64_t, std::int64_t> change_stamp(db::Connection& conn) {
  auto st = conn.prepare("PRAGMA data_version");
  const std::int64_t others = st.step() ? st.row().get<std::int64_t>(0) : 0;
  return {sqlite3_total_changes64(conn.handle()), others};
}

}  // namespace

KnownRows::KnownRows(std::string folder, const std::filesystem::path& dir)
    : folder_(std::move(folder)), prefix_(dir.native()) {
  if (prefix_.empty() || prefix_.back() != '/') prefix_ += '/';
  prefix_end_ = prefix_;
  prefix_end_.back() = '/' + 1;
}

void KnownRows::load(db::Connection& conn) {
  rows_.clear();
  // Two indexed searches (the folder's rows, the path range) joined by SQLite.
  auto st = conn.prepare(select_rows("folder = ?1 OR (path >= ?2 AND path < ?3)"));
  st.bind_all(folder_, prefix_, prefix_end_);
  while (st.step()) {
    const db::Row r = st.row();
    rows_.insert_or_assign(r.get<std::string>(0), stored_row(r));
  }
}

void KnownRows::refresh(db::Connection& conn) {
  // The stamp is taken before the rows are read: a commit in between makes the next refresh read
  // them again.
  step_start_ = change_stamp(conn);
  if (stamp_ && *stamp_ == step_start_) return;
  load(conn);
  stamp_ = step_start_;
}

void KnownRows::keep_after_own_writes(db::Connection& conn) {
  const auto now = change_stamp(conn);
  if (stamp_ && *stamp_ == step_start_ && now.second == step_start_.second) stamp_ = now;
}

std::optional<StoredRow> KnownRows::find(db::Connection& conn, const std::string& path) const {
  if (path.starts_with(prefix_)) {
    const auto it = rows_.find(path);
    if (it == rows_.end()) return std::nullopt;
    return it->second;
  }
  auto st = conn.prepare(select_rows("path = ?1"));
  st.bind_all(path);
  if (!st.step()) return std::nullopt;
  return stored_row(st.row());
}

std::vector<std::string> KnownRows::missing(const std::vector<std::string>& seen) const {
  const std::unordered_set<std::string_view> present(seen.begin(), seen.end());
  std::vector<std::string> out;
  for (const auto& [path, row] : rows_) {
    if (row.folder == folder_ && row.state != "missing" && !present.contains(path)) out.push_back(path);
  }
  return out;
}

std::int64_t mark_paths_missing(db::Connection& conn, const std::string& folder,
                                const std::vector<std::string>& paths) {
  if (paths.empty()) return 0;
  return conn.transaction([&] {
    auto st = conn.prepare("UPDATE tracks SET state = 'missing' WHERE path = ?1 AND folder = ?2 AND state != 'missing'");
    std::int64_t n = 0;
    for (const auto& p : paths) {
      st.reset();
      st.bind_all(p, folder);
      n += st.run();
    }
    return n;
  });
}

}  // namespace morvel_core::scanner::detail
