#pragma once
// The insert-or-update of a scanned file's row, prepared once and run for one file after another.

#include <cstdint>

#include "morvel_core/db/sqlite.hpp"
#include "morvel_core/db/track.hpp"

namespace morvel_core::db {

// What a refresh wrote.
enum class Refreshed : std::uint8_t {
  no,     // nothing: the file's fields aren't what its row holds
  stamp,  // the stamp alone (the row's revision stays)
  row,    // the stamp with the row's location, length or state
};

class ScannedUpsert {
 public:
  explicit ScannedUpsert(Connection& conn);
  void run(const ScannedFile& file, std::int64_t now);
  // Only the stamp and location of the file's row, when everything else run() would take from the
  // file is what the row holds already.
  Refreshed refresh(const ScannedFile& file, std::int64_t now);

 private:
  Refreshed write(const ScannedFile& file, std::int64_t now, bool refresh_only);

  Statement insert_;
  Statement update_;
  Statement stamp_;    // the stamp alone
  Statement refresh_;  // the stamp and the location
};

}  // namespace morvel_core::db
