#pragma once
// Writing many scanned rows at once. Adding a row to every index of `tracks` costs far more than
// building the indexes once from the finished table, so a write of many rows into a table that
// holds few drops the secondary indexes first and builds them again at the end.

#include <cstddef>
#include <cstdint>
#include <span>

#include "morvel_core/db/sqlite.hpp"
#include "morvel_core/db/track.hpp"

namespace morvel_core::db {

// Below this many rows the indexes cost too little to be worth a change of schema.
inline constexpr std::size_t index_pause_minimum = 2'000;

// Whether writing `incoming` rows into a table of `rows` is faster with the indexes built
// afterwards: from a couple of thousand rows, when they are at least twice as many as the table's.
bool worth_pausing_indexes(std::int64_t rows, std::size_t incoming);

// The number of rows in `tracks`.
std::int64_t track_count(Connection& conn);

// Drops the secondary indexes of `tracks` (the unique ones on id and path stay, so upserts and
// lookups by path keep working) and builds them again on restore(), or on destruction when
// restore() didn't run. Inside a transaction, the whole exchange is one atomic change. When the
// indexes can't be built again (the process ends, the disk is full), the next open of the
// database builds them. Does nothing to a file whose schema version isn't ours.
class TrackIndexPause {
 public:
  explicit TrackIndexPause(Connection& conn);
  TrackIndexPause(const TrackIndexPause&) = delete;
  TrackIndexPause& operator=(const TrackIndexPause&) = delete;
  ~TrackIndexPause();

  // Builds the indexes again. Throws DbError.
  void restore();

 private:
  Connection* conn_;
  bool paused_ = true;
};

// upsert_scanned for each file in order, in one transaction (or in the caller's, when one is
// open), with the indexes paused when worth_pausing_indexes says so. All rows are written or none.
void upsert_scanned_all(Connection& conn, std::span<const ScannedFile> files, std::int64_t now);

}  // namespace morvel_core::db
