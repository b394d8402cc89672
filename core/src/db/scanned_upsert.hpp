#pragma once
// The insert-or-update of a scanned file's row, prepared once and run for one file after another.

#include <cstdint>

#include "morvel_core/db/sqlite.hpp"
#include "morvel_core/db/track.hpp"

namespace morvel_core::db {

class ScannedUpsert {
 public:
  explicit ScannedUpsert(Connection& conn);
  void run(const ScannedFile& file, std::int64_t now);
  // Only the stamp and location of the file's row, when everything else run() would take from the
  // file is what the row holds already; false (nothing written) otherwise.
  bool refresh(const ScannedFile& file, std::int64_t now);

 private:
  bool write(const ScannedFile& file, std::int64_t now, bool refresh_only);

  Statement insert_;
  Statement update_;
  Statement refresh_;
};

}  // namespace morvel_core::db
