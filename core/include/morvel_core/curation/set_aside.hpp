#pragma once
// Owed rows that can't be read (a cut JSON text, a number where a text belongs): each is moved,
// whole, into the table `set_aside` with what is wrong with it, so that it is told of once, never
// acted on, and kept as it was for whoever looks (each column as an SQL literal in `original`).

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "morvel_core/db/sqlite.hpp"

namespace morvel_core::curation {

// A row set aside: the table it came from, its key there and what is wrong with it.
struct SetAside {
  std::string source;
  std::string key;
  std::string problem;
};

// What reading a row of owed work found wrong with it.
class UnreadableRow : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Moves the row of `table` ("owed_tag_writes", "pending_deletes" or "jobs") with this rowid into
// `set_aside`, in one transaction. Throws db::DbError, std::invalid_argument for another table.
void set_aside_row(db::Connection& conn, std::string_view table, std::int64_t rowid, std::string_view problem);

// What was wrong with the row of `table` whose key is `key`, when one was set aside.
std::optional<std::string> set_aside_problem(db::Connection& conn, std::string_view table, std::string_view key);

}  // namespace morvel_core::curation
