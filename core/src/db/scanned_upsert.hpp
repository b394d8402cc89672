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

 private:
  Statement insert_;
  Statement update_;
};

}  // namespace morvel_core::db
