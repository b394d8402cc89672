/*
 * Deletes finished history older than a cutoff in a single transaction, and returns how many rows
 * went from each table. The cutoff is exclusive: a row stamped exactly `before` stays.
 */
#include "morvel_core/curation/pruning.hpp"

namespace morvel_core::curation {

PrunedRecords prune_records(db::Connection& conn, std::int64_t before) {
  PrunedRecords pruned;
  conn.transaction([&] {
    // A done transfer stays, whatever its age, while its track is still an untagged library track
    // at to_path, because plan_undo_keep can still offer that keep for undoing.
    conn.prepare(
            "DELETE FROM transfers AS t WHERE t.created_at < ?1 AND ("
            "t.status IN ('undone', 'failed') OR (t.status = 'done' AND NOT EXISTS ("
            "SELECT 1 FROM tracks k WHERE k.id = t.track_id AND k.path = t.to_path AND k.role = 'library' "
            "AND k.tags_written_at IS NULL)))")
        .bind_all(before)
        .run();
    pruned.transfers = conn.changes();
    conn.prepare("DELETE FROM tag_writes WHERE requested_at < ?1 AND (written_at IS NOT NULL OR error IS NOT NULL)")
        .bind_all(before)
        .run();
    pruned.tag_writes = conn.changes();
    conn.prepare("DELETE FROM jobs WHERE status <> 'running' AND finished_at < ?1").bind_all(before).run();
    pruned.jobs = conn.changes();
    conn.prepare("DELETE FROM pending_deletes WHERE status = 'put_back' AND due_at < ?1").bind_all(before).run();
    pruned.put_back = conn.changes();
  });
  return pruned;
}

}  // namespace morvel_core::curation
