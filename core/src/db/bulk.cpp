/*
 * Upserts a batch of scanned files in one transaction, dropping the track indexes first and
 * building them again afterwards when the batch is large beside the table.
 */
#include "morvel_core/db/bulk.hpp"

#include <exception>
#include <optional>

#include "db/scanned_upsert.hpp"
#include "morvel_core/db/schema.hpp"
#include "morvel_core/log.hpp"

namespace morvel_core::db {

bool worth_pausing_indexes(std::int64_t rows, std::size_t incoming) {
  if (incoming < index_pause_minimum) return false;
  // With 1000 rows, it takes at least 2000 incoming files.
  return rows <= 0 || incoming / 2 >= static_cast<std::uint64_t>(rows);
}

std::int64_t track_count(Connection& conn) {
  auto st = conn.prepare("SELECT COUNT(*) FROM tracks");
  st.step();
  return st.row().get<std::int64_t>(0);
}

TrackIndexPause::TrackIndexPause(Connection& conn) : conn_(&conn) { drop_track_indexes(conn); }

TrackIndexPause::~TrackIndexPause() {
  if (!paused_) return;
  try {
    restore();
  } catch (const std::exception& e) {
    log::warn("morvel_core::db", "couldn't build the track indexes again; the next open builds them",
              {{"error", e.what()}});
  }
}

void TrackIndexPause::restore() {
  // Cleared before the build, so if that throws, the destructor doesn't try again.
  paused_ = false;
  build_track_indexes(*conn_);
}

void upsert_scanned_all(Connection& conn, std::span<const ScannedFile> files, std::int64_t now) {
  const auto write = [&] {
    std::optional<TrackIndexPause> pause;
    if (worth_pausing_indexes(track_count(conn), files.size())) pause.emplace(conn);
    ScannedUpsert upsert(conn);
    for (const auto& f : files) upsert.run(f, now);
    if (pause) pause->restore();
  };
  // Inside a caller's transaction the work simply joins it.
  if (conn.in_transaction()) {
    write();
  } else {
    conn.transaction(write);
  }
}

}  // namespace morvel_core::db
