#pragma once
// The rows a scan changed, named for its "tracks.changed" event and for the tag writer.

#include <string>
#include <vector>

#include "morvel_core/db/sqlite.hpp"

namespace morvel::scan_worker {

struct ChangedRows {
  std::vector<std::string> ids;   // of the rows at the paths
  std::vector<std::string> owed;  // those of them whose tag write is owed and whose file is here
};

// The rows at these paths (a path without one names none), in one pass over the paths: the writer
// tries the owed ones now (a file found again, or read anew) rather than after its pause.
ChangedRows changed_rows(morvel_core::db::Connection& c, const std::vector<std::string>& paths);

}  // namespace morvel::scan_worker
