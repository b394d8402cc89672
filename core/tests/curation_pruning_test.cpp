// Pruning the records of finished work: what an undo, a start-up or a tag write still reads stays
// whatever its age; the rest goes once it is older than the cut.

#include <gtest/gtest.h>

#include <set>

#include "morvel_core/curation/pruning.hpp"
#include "support/track_rows.hpp"

namespace {

using morvel_test::insert;
using morvel_test::track;

// The records are dated on either side of the cut: 1000 is older than 5000 and may go, 9000 is
// newer and stays even when nothing needs it any more.
constexpr std::int64_t k_old = 1000;
constexpr std::int64_t k_cut = 5000;
constexpr std::int64_t k_new = 9000;

// One transfer and the state its track is in when pruning runs. The name is only the label a
// failed check prints.
struct TransferCase {
  std::string name;
  std::string status;
  // Stored as the transfer's finished_at too, so even the "started" and "undoing" rows carry an
  // old finish time, and only their status can keep them.
  std::int64_t created_at;
  std::string track_state;  // "kept", "tagged", "moved", "inbox" or "gone"
  bool stays;
};

TEST(CurationPruning, KeepsWhatAnUndoOrAStartReadsAndDropsTheRest) {
  auto c = morvel_test::memory_db();
  const std::vector<TransferCase> cases = {
      {"undoable keep", "done", k_old, "kept", true},
      {"keep whose tags were written", "done", k_old, "tagged", false},
      {"keep whose file moved since", "done", k_old, "moved", false},
      {"keep of a track back in the Inbox", "done", k_old, "inbox", false},
      {"keep of a deleted track", "done", k_old, "gone", false},
      {"recent keep whose tags were written", "done", k_new, "tagged", true},
      {"undone keep", "undone", k_old, "inbox", false},
      {"recent undone keep", "undone", k_new, "inbox", true},
      {"failed keep", "failed", k_old, "inbox", false},
      {"keep cut off by a stop", "started", k_old, "inbox", true},
      {"undo cut off by a stop", "undoing", k_old, "kept", true},
  };
  // The index ties a case to its rows: case 3 becomes track "t3" and transfer "xt3", and the check
  // after pruning finds it again by the same number.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& k = cases[i];
    const std::string id = "t" + std::to_string(i);
    const std::string to = "/Library/20261019/" + id + ".mp3";
    // A "gone" case gets no track row, so its transfer names a track that isn't there.
    if (k.track_state != "gone") {
      // An undoable keep needs its track at the transfer's to_path. "inbox" puts the track back at
      // the from_path, and "moved" puts it at a path that matches neither end.
      auto row = k.track_state == "inbox" ? track(id, "/Inbox/" + id + ".mp3", "inbox")
                                          : track(id, k.track_state == "moved" ? to + ".moved" : to);
      insert(c, row);
      // 7000 is later than the old keep at 1000 but earlier than the recent one at 9000, which
      // stays by its age.
      if (k.track_state == "tagged") c.prepare("UPDATE tracks SET tags_written_at = 7000 WHERE id = ?1").bind_all(id).run();
    }
    c.prepare(
         "INSERT INTO transfers (id, track_id, from_path, to_path, mode, status, undo_token, created_at, finished_at) "
         "VALUES (?1, ?2, ?3, ?4, 'copy', ?5, 'token', ?6, ?6)")
        .bind_all("x" + id, id, "/Inbox/" + id + ".mp3", to, k.status, k.created_at)
        .run();
  }
  // Tag-write attempts: written, failed, and noted but never recorded, old and new.
  c.exec(
      "INSERT INTO tag_writes (track_id, requested_at, written_at, error) VALUES "
      "('w-written', 1000, 1000, NULL), ('w-failed', 1000, NULL, 'disk full'), ('w-noted', 1000, NULL, NULL), "
      "('w-recent', 9000, 9000, NULL), ('w-recent-failed', 9000, NULL, 'disk full')");
  // Jobs: finished long ago, finished lately, and running (however old).
  c.exec(
      "INSERT INTO jobs (id, kind, status, detail_json, created_at, finished_at) VALUES "
      "('j-done', 'retag', 'done', '{}', 900, 1000), ('j-failed', 'retag', 'failed', '{}', 900, 1000), "
      "('j-recent', 'retag', 'done', '{}', 8000, 9000), ('j-running', 'retag', 'running', '{}', 900, NULL)");

  // Delete requests put back (due_at: when), long ago and lately, and one still waiting.
  c.exec(
      "INSERT INTO pending_deletes (undo_token, status, due_at, mode, tracks, created_at) VALUES "
      "('p-old', 'put_back', 1000, 'trash', '[]', 900), ('p-recent', 'put_back', 9000, 'trash', '[]', 900), "
      "('p-waiting', 'waiting', 1000, 'trash', '[]', 900)");

  const auto pruned = morvel_core::curation::prune_records(c, k_cut);

  std::set<std::string> left;
  auto st = c.prepare("SELECT track_id FROM transfers");
  while (st.step()) left.insert(st.row().get<std::string>(0));
  // Counted from the table, so a new case needs no number changed here; the present cases give 6
  // of 11.
  std::int64_t expected_gone = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(left.count("t" + std::to_string(i)) == 1, cases[i].stays) << cases[i].name;
    if (!cases[i].stays) ++expected_gone;
  }
  EXPECT_EQ(pruned.transfers, expected_gone);

  std::set<std::string> writes;
  auto w = c.prepare("SELECT track_id FROM tag_writes");
  while (w.step()) writes.insert(w.row().get<std::string>(0));
  // "w-noted" is as old as the two that go, but has neither a written_at nor an error, so its
  // outcome is still open.
  EXPECT_EQ(writes, (std::set<std::string>{"w-noted", "w-recent", "w-recent-failed"}));
  EXPECT_EQ(pruned.tag_writes, 2);

  std::set<std::string> jobs;
  auto j = c.prepare("SELECT id FROM jobs");
  while (j.step()) jobs.insert(j.row().get<std::string>(0));
  // "j-running" has no finished_at, so its created_at of 900 doesn't count against it.
  EXPECT_EQ(jobs, (std::set<std::string>{"j-recent", "j-running"}));
  EXPECT_EQ(pruned.jobs, 2);

  std::set<std::string> deletes;
  auto d = c.prepare("SELECT undo_token FROM pending_deletes");
  while (d.step()) deletes.insert(d.row().get<std::string>(0));
  // All three were created at 900, so "p-recent" stays by its due_at of 9000, while "p-waiting"
  // stays by its status though its due_at is before the cut.
  EXPECT_EQ(deletes, (std::set<std::string>{"p-recent", "p-waiting"}));
  EXPECT_EQ(pruned.put_back, 1);

  // Nothing left to prune: a second pass deletes nothing.
  const auto again = morvel_core::curation::prune_records(c, k_cut);
  EXPECT_EQ(again.transfers + again.tag_writes + again.jobs + again.put_back, 0);
}

}  // namespace
