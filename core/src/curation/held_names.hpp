#pragma once
// A path belongs to the row that holds it, missing or not: a track is its row, and a drive that
// comes back brings its file back to that row. Only a row that carries nothing of the user's (one
// a scan made of a file that had just been put there) gives way to a track put at its path.

#include <optional>
#include <string>
#include <string_view>

#include "morvel_core/db/sqlite.hpp"

namespace morvel_core::curation {

// The id of a row other than `id` that holds `path` and carries something of the user's: a
// rating, a like, plays, a keep, written or owed tags, or picks made in the Inbox. None when no
// such row holds it.
std::optional<std::string> path_held_by(db::Connection& conn, std::string_view path, std::string_view id);

// Deletes the rows other than `id` that hold `path` and carry nothing of the user's.
void drop_bare_rows_at(db::Connection& conn, std::string_view path, std::string_view id);

}  // namespace morvel_core::curation
