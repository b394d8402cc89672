// Owed work as rows: how requests for one track's tags merge, and what a start does with the
// delete requests it finds.

#include <gtest/gtest.h>

#include "morvel_core/curation/deletes.hpp"
#include "morvel_core/curation/owed.hpp"
#include "morvel_core/curation/owed_plan.hpp"
#include "support/track_rows.hpp"

namespace {

namespace curation = morvel_core::curation;
using morvel_test::column;
using morvel_test::count;
using morvel_test::insert;
using morvel_test::track;

TEST(OwedTagWrites, ALaterRequestKeepsTheKeepTheJobAndTheLabelsAndOutdatesTheClear) {
  auto c = morvel_test::memory_db();
  curation::owe_tag_writes(c, {"t"}, {500, std::string("keep-token"), std::nullopt, {}});
  curation::owe_tag_writes(c, {"t"}, {200, std::nullopt, std::string("job"), {"old", "gone"}});
  const auto first = curation::owed_tag_write(c, "t");
  ASSERT_TRUE(first);
  // An edit while the write is under way: the write that read `first` must not clear it.
  curation::owe_tag_writes(c, {"t", "u"}, {300, std::nullopt, std::nullopt, {"gone", "new"}});
  const auto owed = curation::owed_tag_write(c, "t");
  ASSERT_TRUE(owed);
  EXPECT_EQ(owed->due_at, 200);
  EXPECT_EQ(owed->undo_token, "keep-token");
  EXPECT_EQ(owed->job_id, "job");
  EXPECT_EQ(owed->drop_labels, (std::vector<std::string>{"gone", "new", "old"}));
  EXPECT_EQ(curation::owed_keep_tags(c, "keep-token"), std::vector<std::string>{"t"});

  curation::clear_owed_tag_write(c, "t", first->version);
  EXPECT_TRUE(curation::owed_tag_write(c, "t"));
  curation::clear_owed_tag_write(c, "t", owed->version);
  EXPECT_FALSE(curation::owed_tag_write(c, "t"));
  curation::drop_owed_tag_writes(c, "u");
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM owed_tag_writes"), 0);
}

// A row that can't be read costs its evidence, never the write: whoever reads it sets it aside and
// owes the track's write again, dropping every label still readable.
TEST(OwedTagWrites, ARowThatCantBeReadIsOwedAgainFromItsTrack) {
  auto c = morvel_test::memory_db();
  for (const char* id : {"cut", "version", "other"}) {
    insert(c, track(id, std::string("/l/") + id + ".mp3", "library"));
  }
  curation::owe_tag_writes(c, {"cut", "version", "other"}, {100, std::nullopt, std::string("job"), {"old"}});
  c.exec("UPDATE owed_tag_writes SET drop_labels = '[\"gone\", \"par' WHERE track_id = 'cut'");
  c.exec("UPDATE owed_tag_writes SET version = 'v2' WHERE track_id = 'version'");

  // The writer's own read.
  const auto again = curation::owed_tag_write(c, "version");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->job_id, "job");
  EXPECT_EQ(again->drop_labels, (std::vector<std::string>{"old", "gone"}));
  // A new request meeting a cut row.
  curation::owe_tag_writes(c, {"cut"}, {300, std::nullopt, std::nullopt, {}});
  const auto cut = curation::owed_tag_write(c, "cut");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->drop_labels, (std::vector<std::string>{"gone", "old"}));
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM set_aside WHERE source = 'owed_tag_writes'"), 2);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM owed_tag_writes"), 3);
}

TEST(OwedDeletes, AStartPutsBackWaitingRequestsAndReturnsTheDisposalsToFinish) {
  auto c = morvel_test::memory_db();
  for (const char* id : {"w1", "w2", "d1", "d2", "stray", "undone"}) {
    insert(c, track(id, std::string("/m/Library/") + id + ".mp3"));
  }
  const auto request = [](std::string token) {
    curation::DeleteRequest r;
    r.undo_token = std::move(token);
    r.due_at = 100;
    r.mode = morvel_core::config::DeleteMode::trash;
    r.folder = "/m/TO_DELETE";
    return r;
  };
  curation::mark_pending_delete(c, {"w1", "w2"}, request("waiting"), 90);
  auto disposing = request("disposing");
  disposing.move = curation::DeleteRequest::Move{"Inbox", "Release", "/m/Inbox/Release"};
  curation::mark_pending_delete(c, {"d1", "d2"}, disposing, 90);
  EXPECT_TRUE(curation::begin_disposal(c, "disposing"));
  curation::mark_pending_delete(c, {"undone"}, request("undone"), 90);
  EXPECT_EQ(curation::undo_pending_delete(c, {"undone"}, "undone"), 1);
  EXPECT_FALSE(curation::begin_disposal(c, "undone"));
  curation::mark_pending_delete(c, {"stray"});  // pending with no request

  const curation::OwedClock start{1000, 10, 3600};
  const auto found = curation::plan_owed_work(c, start);
  EXPECT_EQ(found.put_back, 3);  // w1, w2, stray
  ASSERT_EQ(found.disposals.size(), 1u);
  const auto& d = found.disposals.front();
  EXPECT_EQ(d.undo_token, "disposing");
  EXPECT_EQ(d.mode, morvel_core::config::DeleteMode::trash);
  EXPECT_EQ(d.folder, "/m/TO_DELETE");
  ASSERT_TRUE(d.move);
  EXPECT_EQ(d.move->path, "/m/Inbox/Release");
  EXPECT_EQ(d.tracks, (std::vector<std::pair<std::string, std::string>>{{"d1", "/m/Library/d1.mp3"},
                                                                         {"d2", "/m/Library/d2.mp3"}}));
  EXPECT_EQ(column(c, "d1", "state"), "pending_delete");
  EXPECT_EQ(column(c, "w1", "state"), "ok");

  // The put-back token says so each time it is asked, across later starts, for as long as a finished
  // job answers; then it is forgotten.
  EXPECT_EQ(curation::put_back_count(c, "waiting"), 2);
  EXPECT_EQ(curation::put_back_count(c, "waiting"), 2);
  EXPECT_EQ(curation::put_back_count(c, "disposing"), std::nullopt);
  curation::end_disposal(c, "disposing");
  curation::mark_pending_delete(c, {"w1"}, request("again"), 1500);
  curation::plan_owed_work(c, {1000 + 3600, 10, 3600});
  EXPECT_EQ(curation::put_back_count(c, "waiting"), 2);
  EXPECT_EQ(curation::put_back_count(c, "again"), 1);
  curation::plan_owed_work(c, {1000 + 3601, 10, 3600});
  EXPECT_EQ(curation::put_back_count(c, "waiting"), std::nullopt);
  EXPECT_EQ(curation::put_back_count(c, "again"), 1);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM set_aside"), 0);
}

// Who takes up each owed write at start: its job while the job goes on, its keep's timer while the
// keep's deadline is no further than the keep delay, else the tag writer at once.
TEST(OwedPlan, EachWriteGoesToItsJobItsKeepsTimerOrTheWriter) {
  auto c = morvel_test::memory_db();
  constexpr std::int64_t now = 100'000;
  curation::note_job_started(c, {"job", "retag", 3, 1}, now - 60);
  curation::note_job_started(c, {"done-lately", "retag", 2, 0}, now - 600);
  curation::note_job_finished(c, "done-lately", "done", now - 500);
  curation::note_job_started(c, {"done-long-ago", "retag", 2, 0}, now - 9000);
  curation::note_job_finished(c, "done-long-ago", "done", now - 8000);
  curation::owe_tag_writes(c, {"by-job"}, {now - 60, std::nullopt, std::string("job"), {"old"}});
  curation::owe_tag_writes(c, {"by-gone-job"}, {now - 60, std::nullopt, std::string("gone"), {}});
  curation::owe_tag_writes(c, {"keep-a", "keep-b"}, {now + 5, std::string("keep"), std::nullopt, {}});
  curation::owe_tag_writes(c, {"keep-past"}, {now - 5, std::string("past"), std::nullopt, {}});
  // Set with the clock a day ahead: further away than the delay that set it.
  curation::owe_tag_writes(c, {"keep-far"}, {now + 86'400, std::string("far"), std::nullopt, {}});
  curation::owe_tag_writes(c, {"edit"}, {now - 1, std::nullopt, std::nullopt, {}});

  const auto plan = curation::plan_owed_work(c, {now, 12, 3600});
  ASSERT_EQ(plan.jobs.size(), 1u);
  EXPECT_EQ(plan.jobs[0].job.id, "job");
  EXPECT_EQ(plan.jobs[0].job.total, 3u);
  EXPECT_EQ(plan.jobs[0].job.failed, 1u);
  EXPECT_EQ(plan.jobs[0].tracks, std::vector<std::string>{"by-job"});
  ASSERT_EQ(plan.finished_jobs.size(), 1u);
  EXPECT_EQ(plan.finished_jobs[0].job.id, "done-lately");
  EXPECT_EQ(plan.finished_jobs[0].finished_at, now - 500);
  EXPECT_EQ(plan.keeps, (std::vector<std::pair<std::string, std::int64_t>>{{"keep", now + 5}}));
  EXPECT_EQ(plan.writes, (std::vector<std::string>{"by-gone-job", "keep-past", "keep-far", "edit"}));
  EXPECT_TRUE(plan.set_aside.empty());
  // Planning changes no owed write: each is cleared by its own file step.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM owed_tag_writes"), 7);
}

}  // namespace
