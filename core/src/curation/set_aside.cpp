/*
 * Moves a row of owed work that can't be used out of its table and into set_aside, together with
 * the problem and a readable text of its columns. The table name is first looked up in a fixed
 * list, which also gives the key that set_aside_problem later searches by.
 */
#include "morvel_core/curation/set_aside.hpp"

#include <array>
#include <stdexcept>

#include <fmt/format.h>

namespace morvel_core::curation {

namespace {

// The tables of owed work and their keys.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> k_tables{{
    {"owed_tag_writes", "track_id"},
    {"pending_deletes", "undo_token"},
    {"jobs", "id"},
}};

// Table names are spliced into SQL text, so a name outside k_tables has to throw here, before a
// statement is built from it.
std::string_view key_column(std::string_view table) {
  for (const auto& [name, key] : k_tables) {
    if (name == table) return key;
  }
  throw std::invalid_argument(fmt::format("{} holds no owed work", table));
}

// "a = " || quote(a) || ', b = ' || quote(b) ...: every column of the table, as it is.
std::string row_literal(db::Connection& conn, std::string_view table) {
  // For columns id and status this builds 'id = ' || quote("id") || ', status = ' ||
  // quote("status"), an SQL expression that the INSERT evaluates on the row itself.
  auto st = conn.prepare(fmt::format("SELECT name FROM pragma_table_info('{}') ORDER BY cid", table));
  std::string out;
  while (st.step()) {
    const auto name = st.row().get<std::string>(0);
    out += fmt::format("{}'{}{} = ' || quote(\"{}\")", out.empty() ? "" : " || ", out.empty() ? "" : ", ", name, name);
  }
  return out;
}

}  // namespace

void set_aside_row(db::Connection& conn, std::string_view table, std::int64_t rowid, std::string_view problem) {
  const auto key = key_column(table);
  const auto row = row_literal(conn, table);
  // Copy and removal succeed or fail together, so the row is never lost or held in both tables.
  conn.transaction([&] {
    conn.prepare(fmt::format(
                     "INSERT INTO set_aside (source, row_key, problem, original, set_aside_at) "
                     "SELECT ?1, \"{}\", ?2, {}, CAST(strftime('%s', 'now') AS INTEGER) FROM \"{}\" WHERE rowid = ?3",
                     key, row, table))
        .bind_all(table, problem, rowid)
        .run();
    conn.prepare(fmt::format("DELETE FROM \"{}\" WHERE rowid = ?1", table)).bind(1, rowid).run();
  });
}

std::optional<std::string> set_aside_problem(db::Connection& conn, std::string_view table, std::string_view key) {
  auto st = conn.prepare("SELECT problem FROM set_aside WHERE source = ?1 AND row_key = ?2 ORDER BY rowid DESC LIMIT 1");
  st.bind_all(table, key);
  if (!st.step()) return std::nullopt;
  return st.row().get<std::string>(0);
}

}  // namespace morvel_core::curation
