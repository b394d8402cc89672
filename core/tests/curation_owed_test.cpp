// Owed work as rows: how requests for one track's tags merge, and what a start does with the
// delete requests it finds.

#include <gtest/gtest.h>

#include "morvel_core/curation/deletes.hpp"
#include "morvel_core/curation/owed.hpp"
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
  EXPECT_TRUE(curation::all_owed_tag_writes(c).empty());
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

  const auto found = curation::recover_pending_deletes(c);
  EXPECT_EQ(found.put_back, 3);  // w1, w2, stray
  ASSERT_EQ(found.to_finish.size(), 1u);
  const auto& d = found.to_finish.front();
  EXPECT_EQ(d.undo_token, "disposing");
  EXPECT_EQ(d.mode, morvel_core::config::DeleteMode::trash);
  EXPECT_EQ(d.folder, "/m/TO_DELETE");
  ASSERT_TRUE(d.move);
  EXPECT_EQ(d.move->path, "/m/Inbox/Release");
  EXPECT_EQ(d.tracks, (std::vector<std::pair<std::string, std::string>>{{"d1", "/m/Library/d1.mp3"},
                                                                         {"d2", "/m/Library/d2.mp3"}}));
  EXPECT_EQ(column(c, "d1", "state"), "pending_delete");
  EXPECT_EQ(column(c, "w1", "state"), "ok");

  // The put-back token answers once; a later start forgets what nobody asked about.
  EXPECT_EQ(curation::take_put_back(c, "waiting"), 2);
  EXPECT_EQ(curation::take_put_back(c, "waiting"), std::nullopt);
  EXPECT_EQ(curation::take_put_back(c, "disposing"), std::nullopt);
  curation::end_disposal(c, "disposing");
  curation::mark_pending_delete(c, {"w1"}, request("again"), 95);
  curation::recover_pending_deletes(c);
  curation::recover_pending_deletes(c);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM pending_deletes"), 0);
}

}  // namespace
