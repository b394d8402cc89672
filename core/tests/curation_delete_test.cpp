// Pending deletes and the rows after a disposal.

#include <gtest/gtest.h>

#include "morvel_core/curation/deletes.hpp"
#include "support/track_rows.hpp"

namespace {

namespace curation = morvel_core::curation;
using morvel_test::column;
using morvel_test::count;
using morvel_test::insert;
using morvel_test::track;

// Checks the track rows around a delete on an in-memory database; the paths are plain text and no
// file is touched. PendingDeletes starts with one library track in each of the states ok,
// unreadable, missing and pending_delete, then marks, undoes and restores them. The DisposedRows
// tests insert rows of their own and check which rows go and which paths are kept in
// discarded_files.
class PendingDeletes : public ::testing::Test {
 protected:
  void SetUp() override {
    insert(c_, track("a", "/m/Library/a.mp3"));
    insert(c_, track("b", "/m/Library/b.mp3", "library", "unreadable"));
    insert(c_, track("c", "/m/Library/c.mp3", "library", "missing"));
    insert(c_, track("d", "/m/Library/d.mp3", "library", "pending_delete"));
  }
  morvel_core::db::Connection c_ = morvel_test::memory_db();
};

TEST_F(PendingDeletes, MarksOnlyOkAndUnreadableTracksAndUndoLeavesThemOk) {
  const auto marked = curation::mark_pending_delete(c_, {"b", "nope", "c", "d", "a", "b"});  // b twice: once
  // The pairs follow the order of the ids given, b before a. The unknown id, the missing c and the
  // already pending d are left out without an error.
  EXPECT_EQ(marked, (std::vector<std::pair<std::string, std::string>>{{"b", "/m/Library/b.mp3"},
                                                                       {"a", "/m/Library/a.mp3"}}));
  EXPECT_EQ(column(c_, "c", "state"), "missing");
  EXPECT_TRUE(curation::still_pending(c_, "a"));
  EXPECT_FALSE(curation::still_pending(c_, "c"));
  EXPECT_FALSE(curation::still_pending(c_, "nope"));

  // Only b is pending here, so the count is 1; c is missing and keeps its state.
  EXPECT_EQ(curation::undo_pending_delete(c_, {"b", "c", "nope"}), 1);
  EXPECT_EQ(column(c_, "b", "state"), "ok");  // unreadable before, ok after the undo
  EXPECT_EQ(curation::restore_pending_deletes(c_), 2);  // a and d
  EXPECT_EQ(count(c_, "SELECT COUNT(*) FROM tracks WHERE state = 'pending_delete'"), 0);
}

TEST_F(PendingDeletes, MarkingIsAllOrNothing) {
  // The trigger fails the update of b, which comes after a in the list. That a is still ok shows
  // that both updates belong to one transaction.
  c_.exec("CREATE TEMP TRIGGER boom BEFORE UPDATE OF state ON tracks WHEN NEW.id = 'b' "
          "BEGIN SELECT RAISE(ABORT, 'boom'); END");
  EXPECT_THROW(curation::mark_pending_delete(c_, {"a", "b"}), morvel_core::db::DbError);
  EXPECT_EQ(column(c_, "a", "state"), "ok");
}

TEST(DisposedRows, HideAndForgetRememberWhatMustNotComeBack) {
  auto c = morvel_test::memory_db();
  insert(c, track("in", "/m/In/R/1.mp3", "inbox", "pending_delete"));
  auto lib = track("lib", "/m/Library/1.mp3", "library", "pending_delete");
  // A library row that came from an Inbox file: forgetting it has to remember this source path,
  // not the library path.
  lib.source_path = "/m/In/R/2.mp3";
  insert(c, lib);
  insert(c, track("lib2", "/m/Library/2.mp3", "library", "pending_delete"));

  curation::hide_discarded(c, "in", 77);
  // The Inbox row stays and leaves the pending state; its path goes into discarded_files with the
  // time 77.
  EXPECT_EQ(column(c, "in", "state"), "ok");
  curation::hide_discarded(c, "lib2", 77);  // a library row is not remembered as discarded
  curation::forget_track(c, "lib", 78);
  curation::forget_track(c, "lib2", 78);
  EXPECT_EQ(column(c, "lib", "state"), "<none>");
  EXPECT_EQ(column(c, "lib2", "state"), "<none>");
  // One path from hiding "in" and one from the source of "lib"; lib2 has no source path and adds
  // nothing.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM discarded_files"), 2);
  EXPECT_EQ(count(c, "SELECT discarded_at FROM discarded_files WHERE path = '/m/In/R/1.mp3'"), 77);
  EXPECT_EQ(count(c, "SELECT discarded_at FROM discarded_files WHERE path = '/m/In/R/2.mp3'"), 78);
}

TEST(DisposedRows, ForgetReleaseDropsOnlyThatRelease) {
  auto c = morvel_test::memory_db();
  const auto in_release = [&](std::string id, std::string folder, std::string release) {
    auto r = track(std::move(id), "/m/" + folder + "/" + release + "/1.mp3", "inbox");
    r.folder = std::move(folder);
    r.release_dir = std::move(release);
    insert(c, r);
  };
  // The percent sign and underscore are LIKE wildcards. Used as a pattern, R%_ would also match
  // R%_x and RA_, so these neighbours reveal a lookup that doesn't take the name literally.
  in_release("1", "In", "R%_");
  in_release("2", "In", "R%_x");
  in_release("3", "In2", "R%_");
  c.exec("INSERT INTO skipped_releases VALUES ('In', 'R%_', 1), ('In', 'R%_x', 1);"
         "INSERT INTO discarded_files VALUES ('/m/In/R%_/1.mp3', 1), ('/m/In/R%_/sub/2.mp3', 1), "
         "('/m/In/R%_x/1.mp3', 1), ('/m/In/RA_/1.mp3', 1)");
  curation::forget_release(c, "In", "R%_", "/m/In/R%_");
  EXPECT_EQ(column(c, "1", "state"), "<none>");
  EXPECT_EQ(column(c, "2", "state"), "ok");
  // The same release name in another folder is a different release.
  EXPECT_EQ(column(c, "3", "state"), "ok");
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM skipped_releases"), 1);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM discarded_files"), 2);  // R%_x and RA_ stay
}

}  // namespace
