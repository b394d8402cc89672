// Undoing a keep: which transfers of a token can be undone, the file step in copy and move mode,
// and a record that only goes through while the track is as the plan saw it.

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "morvel_core/curation.hpp"
#include "support/curation_fixture.hpp"

namespace fs = std::filesystem;
namespace curation = morvel_core::curation;
namespace db = morvel_core::db;
using curation::ItemError;
using morvel_test::add_track;
using morvel_test::column_or_null;
using morvel_test::content_of;
using morvel_test::CurationWorld;
using morvel_test::FaultFs;
using morvel_test::os_error;
using morvel_test::read_file;
using morvel_test::sql;

namespace {

// Gives a test real folders, a database file inside them and a real file system, so a keep and its
// undo run against actual files and rows. A test that needs a file operation to fail passes its
// own FaultFs to perform_undo instead of `real`.
struct UndoWorld : CurationWorld {
  db::Connection conn = db::open((dir / "morvel.db").string());
  std::shared_ptr<const morvel_core::taxonomy::Taxonomy> taxonomy =
      morvel_core::taxonomy::Taxonomy::build("", "taxonomy.toml");
  morvel_core::transfer::RealFs real;

  // Keeps the tracks under one token through all three stages.
  void keep(const morvel_core::config::Config& config, const std::vector<std::string>& ids,
            const std::string& token = "token") {
    // The three stages must run in this order: the plan picks the paths, perform_keep does the
    // file step, and apply_keep records it once the file is in place. A fatal assertion returns
    // from this helper alone, so after a failure the calling test runs on, with the remaining
    // tracks not kept.
    auto plan = curation::plan_keep(conn, config, ids, "20261019");
    ASSERT_TRUE(plan.failed.empty());
    for (const auto& p : plan.planned) {
      const auto done = curation::perform_keep(real, config, p);
      ASSERT_TRUE(done.ok()) << done.error;
      // The date has to match the one given to plan_keep, since it names the batch folder the file
      // went to. The folder perform_keep reports as created is stored with the transfer, and
      // plan_undo_keep hands it back as created_dir.
      curation::apply_keep(conn, config, *taxonomy, p, "20261019", token, done.created_dir, 100);
    }
  }

  // Reads the first transfer row of the track, which is enough because the tests keep a track
  // once. With no row it returns an empty string, which matches neither "done" nor "undone".
  std::string transfer_status(const std::string& track_id) {
    auto st = conn.prepare("SELECT status FROM transfers WHERE track_id = ?1");
    st.bind(1, track_id);
    return st.step() ? st.row().get<std::string>(0) : "";
  }
};

}  // namespace

// Follows one copy-mode keep through plan, file step and record. The undo has to delete the
// library copy, leave the original's bytes alone and give the old row, with its id, the Inbox path
// again.
TEST(UndoKeep, CopyModeRemovesTheLibraryCopyAndTheTrackReturnsToTheInbox) {
  UndoWorld w;
  const auto from = w.inbox / "Rel" / "CD1" / "01.mp3";
  const auto id = add_track(w.conn, w, from, content_of(20'000));
  // Without flattening the release's subfolders survive the keep: Rel/CD1/01.mp3 in the Inbox
  // becomes 20261019/Rel/CD1/01.mp3 in the library.
  const auto config = w.config("flatten = false\n");
  w.keep(config, {id});
  // A scan saw the Inbox original again meanwhile.
  const auto rescanned = add_track(w.conn, w, from, std::nullopt);

  const auto plan = curation::plan_undo_keep(w.conn, "token");
  ASSERT_EQ(plan.planned.size(), 1u);
  EXPECT_TRUE(plan.failed.empty());
  const auto& undo = plan.planned[0];
  EXPECT_EQ(undo.track_id, id);
  EXPECT_EQ(undo.from, from);
  EXPECT_EQ(undo.to, w.library / "20261019" / "Rel" / "CD1" / "01.mp3");
  EXPECT_TRUE(undo.copy);
  EXPECT_EQ(undo.created_dir, w.library / "20261019" / "Rel" / "CD1");

  // The file step comes before the record, so the row returns to the Inbox only after the copy is
  // gone. An empty optional means success; otherwise it holds the reason.
  EXPECT_EQ(curation::perform_undo(w.real, undo), std::nullopt);
  curation::apply_undo_keep(w.conn, config, undo, 200);

  EXPECT_FALSE(fs::exists(undo.to));
  EXPECT_EQ(read_file(from), content_of(20'000));
  const auto track = db::get_track(w.conn, id);
  ASSERT_TRUE(track);
  EXPECT_EQ(track->path, from.string());
  EXPECT_EQ(track->role, "inbox");
  EXPECT_EQ(track->folder, "In");
  EXPECT_EQ(track->batch, std::nullopt);
  // release_dir is the top folder alone, while rel_path keeps the whole way down, CD1 included.
  EXPECT_EQ(track->release_dir, "Rel");
  EXPECT_EQ(track->kept_at, std::nullopt);
  EXPECT_EQ(column_or_null(w.conn, id, "rel_path"), "Rel/CD1/01.mp3");
  EXPECT_EQ(column_or_null(w.conn, id, "source_path"), std::nullopt);
  EXPECT_FALSE(db::get_track(w.conn, rescanned).has_value()) << "the row a scan made for the original goes";
  EXPECT_EQ(w.transfer_status(id), "undone");

  // The token has nothing more to undo.
  const auto again = curation::plan_undo_keep(w.conn, "token");
  EXPECT_TRUE(again.planned.empty());
  EXPECT_TRUE(again.failed.empty());
  // A token that was never used gives an empty plan, not an error.
  EXPECT_TRUE(curation::plan_undo_keep(w.conn, "unknown").planned.empty());
}

TEST(UndoKeep, MoveModePutsTheFileBackRecreatingItsFolder) {
  UndoWorld w;
  const auto from = w.inbox / "Rel" / "01.mp3";
  const auto id = add_track(w.conn, w, from, content_of(30'000));
  const auto config = w.config("transfer = \"move\"\n");
  w.keep(config, {id});
  ASSERT_FALSE(fs::exists(from));
  // fs::remove deletes a folder only when it is empty, which holds here because the move took its
  // single file. With the folder gone, the undo has to create Rel again before the file can go
  // back.
  fs::remove(w.inbox / "Rel");

  const auto plan = curation::plan_undo_keep(w.conn, "token");
  ASSERT_EQ(plan.planned.size(), 1u);
  EXPECT_FALSE(plan.planned[0].copy);
  EXPECT_EQ(curation::perform_undo(w.real, plan.planned[0]), std::nullopt);
  curation::apply_undo_keep(w.conn, config, plan.planned[0], 200);

  EXPECT_EQ(read_file(from), content_of(30'000));
  EXPECT_FALSE(fs::exists(plan.planned[0].to));
  EXPECT_EQ(db::get_track(w.conn, id)->role, "inbox");
}

// The Inbox original a copy left, scanned again: a bare row gives way to the undo, one the user
// picked a genre for keeps its path and the undo is refused before any file step.
TEST(UndoKeep, ARowWithTheUsersPicksAtTheInboxPathKeepsIt) {
  UndoWorld w;
  const auto from = w.inbox / "01.mp3";
  const auto id = add_track(w.conn, w, from, content_of(20'000));
  const auto config = w.config();
  w.keep(config, {id});
  const auto rescanned = add_track(w.conn, w, from, std::nullopt);
  sql(w.conn, "UPDATE tracks SET genre_code = 'AFH' WHERE id = ?1", {rescanned});

  // The plan still accepts the track: the clash with the other row shows up in begin_undo, which
  // is called before the file step and returns the reason to refuse.
  const auto plan = curation::plan_undo_keep(w.conn, "token");
  ASSERT_EQ(plan.planned.size(), 1u);
  const auto& undo = plan.planned[0];
  EXPECT_EQ(curation::begin_undo(w.conn, undo), "another track now holds its Inbox path " + from.string());
  // The record makes the same check itself, so a caller that skipped begin_undo still can't take
  // the path from the other row. The checks below show that both rows and the library copy stay as
  // they were.
  EXPECT_THROW(curation::apply_undo_keep(w.conn, config, undo, 200), curation::UndoConflict);
  EXPECT_EQ(column_or_null(w.conn, rescanned, "genre_code"), "AFH");
  EXPECT_EQ(db::get_track(w.conn, id)->role, "library");
  EXPECT_TRUE(fs::exists(undo.to));

  // Without the genre the row is bare again and the same plan is accepted, so begin_undo judges
  // the row as it is at the call, not as it was when planned.
  sql(w.conn, "UPDATE tracks SET genre_code = NULL WHERE id = ?1", {rescanned});
  EXPECT_EQ(curation::begin_undo(w.conn, undo), std::nullopt);
}

// Move mode: only the file the keep put at the kept path goes back. The same file renamed over
// itself or touched still goes; another file found there (a drive mounted again) stays.
TEST(UndoKeep, MoveModeMovesBackOnlyTheFileItKept) {
  UndoWorld w;
  const auto from = w.inbox / "01.mp3";
  const auto id = add_track(w.conn, w, from, content_of(30'000));
  const auto config = w.config("transfer = \"move\"\n");
  w.keep(config, {id});
  const auto plan = curation::plan_undo_keep(w.conn, "token");
  ASSERT_EQ(plan.planned.size(), 1u);
  const auto& undo = plan.planned[0];
  // A move leaves no original to compare with, so the transfer itself has to carry what identifies
  // the kept file.
  ASSERT_TRUE(undo.kept);

  // Renaming the kept file away first means the stream creates a new file at the path. Writing
  // over it in place would not stand for a different file turning up there.
  fs::rename(undo.to, w.dir / "aside.mp3");
  std::ofstream(undo.to) << "another recording";
  EXPECT_EQ(curation::perform_undo(w.real, undo),
            "the file at " + undo.to.string() + " isn't the one that was kept, so it stays");
  EXPECT_EQ(read_file(undo.to), "another recording");
  EXPECT_FALSE(fs::exists(from));

  fs::rename(w.dir / "aside.mp3", undo.to);
  // The kept file is back, but its modification time is an hour earlier. The undo must still
  // recognise it, so the time alone can't be what decides.
  fs::last_write_time(undo.to, fs::last_write_time(undo.to) - std::chrono::hours(1));
  EXPECT_EQ(curation::perform_undo(w.real, undo), std::nullopt);
  EXPECT_EQ(read_file(from), content_of(30'000));
}

// Five tracks share one token, and a refusal for one doesn't hold up the others. Both result lists
// follow the order in which the tracks were kept.
TEST(UndoKeep, RefusesTracksThatMovedOrWereTagged) {
  UndoWorld w;
  const auto moved = add_track(w.conn, w, w.inbox / "a.mp3");
  const auto tagged = add_track(w.conn, w, w.inbox / "b.mp3");
  const auto deleted = add_track(w.conn, w, w.inbox / "c.mp3");
  const auto fine = add_track(w.conn, w, w.inbox / "d.mp3");
  const auto failed_write = add_track(w.conn, w, w.inbox / "e.mp3");
  w.keep(w.config(), {moved, tagged, deleted, fine, failed_write});
  // Only the row changes here; the file stays at the kept path. The plan refuses because the row's
  // path no longer matches the transfer's.
  sql(w.conn, "UPDATE tracks SET path = path || '.moved' WHERE id = ?1", {moved});
  sql(w.conn, "UPDATE tracks SET tags_written_at = 300 WHERE id = ?1", {tagged});
  // A track without a row gets the same reason as one that moved, as nothing holds the kept path
  // any more.
  sql(w.conn, "DELETE FROM tracks WHERE id = ?1", {deleted});
  // The write is noted and then recorded as failed, which settles the note. The file is known to
  // be unchanged, so this track can still be undone, unlike one whose note has no outcome.
  curation::record_tag_write(w.conn, failed_write, "couldn't write the tags: boom", std::nullopt, 300,
                             curation::note_tag_write(w.conn, failed_write, 300));

  const auto plan = curation::plan_undo_keep(w.conn, "token");
  ASSERT_EQ(plan.planned.size(), 2u);
  EXPECT_EQ(plan.planned[0].track_id, fine);
  EXPECT_EQ(plan.planned[1].track_id, failed_write);
  EXPECT_EQ(plan.failed, (std::vector<ItemError>{{moved, "the file has moved since it was kept"},
                                                 {tagged, "its tags have been written since it was kept"},
                                                 {deleted, "the file has moved since it was kept"}}));
}

TEST(UndoKeep, ATagWriteCutOffBeforeItsRecordRefusesTheUndo) {
  // Move mode: the write was noted, its rename put the retagged file in place, and the process was
  // killed before the outcome was recorded. The undo must not take that file back to the Inbox.
  UndoWorld w;
  const auto from = w.inbox / "Rel" / "01.mp3";
  const auto id = add_track(w.conn, w, from, content_of(30'000));
  const auto config = w.config("transfer = \"move\"\n");
  w.keep(config, {id});
  const auto planned = curation::plan_undo_keep(w.conn, "token");
  ASSERT_EQ(planned.planned.size(), 1u);
  const auto kept = planned.planned[0].to;
  // Noting without a following record_tag_write leaves the state a killed process would: a write
  // was started and its result is unknown.
  curation::note_tag_write(w.conn, id, 300);
  std::ofstream(kept, std::ios::binary | std::ios::trunc) << content_of(30'001);  // the retagged file

  const auto plan = curation::plan_undo_keep(w.conn, "token");
  EXPECT_TRUE(plan.planned.empty());
  EXPECT_EQ(plan.failed, (std::vector<ItemError>{{id, "its tags may have been written since it was kept"}}));
  // Also when the note comes between the plan and the undo's own record.
  EXPECT_EQ(curation::begin_undo(w.conn, planned.planned[0]), "its tags may have been written since it was kept");
  // The refused begin_undo leaves the transfer as it was, so neither the record nor the file has
  // moved.
  EXPECT_EQ(w.transfer_status(id), "done");
  EXPECT_EQ(read_file(kept), content_of(30'001));
  EXPECT_FALSE(fs::exists(from));
  // The open note is also listed by the path of the file it concerns, so the interrupted write can
  // be found again.
  EXPECT_EQ(curation::unfinished_tag_writes(w.conn), std::vector<fs::path>{kept});
}

TEST(UndoKeep, ACopyIsDeletedOnlyWhileTheOriginalIsTheSameFile) {
  // `change` gets both the original's path and the FaultFs, so a case can alter the file on disk
  // or make an operation fail.
  struct Case {
    const char* name;
    std::function<void(const fs::path& from, FaultFs&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"original gone", [](const fs::path& from, FaultFs&) { fs::remove(from); },
       "the original is gone, so the copy is kept"},
      {"original rewritten, same size", [](const fs::path& from, FaultFs&) {
         // The new content is as long as the old, 10,000 bytes, so comparing sizes wouldn't notice
         // it; the bytes themselves have to be compared.
         std::ofstream(from, std::ios::binary) << std::string(10'000, 'z');
       },
       "the original differs from the copy, so the copy is kept"},
      {"original cut short", [](const fs::path& from, FaultFs&) { fs::resize_file(from, 10); },
       "the original differs from the copy, so the copy is kept"},
      {"original unreadable", [](const fs::path& from, FaultFs& f) {
         // The hook fails for the original alone, so the copy can still be hashed. An original
         // that can't be read counts as unproven, and the copy stays.
         f.before_hash = [from](const fs::path& p) { return p == from ? os_error(EACCES) : std::error_code(); };
       },
       "can't read the original, so the copy is kept: Permission denied (os error 13)"},
      {"copy can't be removed", [](const fs::path&, FaultFs& f) {
         // The original is intact here, so the undo gets as far as the removal and reports its
         // error as the reason.
         f.before_remove = [](const fs::path&) { return os_error(EROFS); };
       },
       "Read-only file system (os error 30)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UndoWorld w;
    const auto from = w.inbox / "a.mp3";
    const auto id = add_track(w.conn, w, from, content_of(10'000));
    w.keep(w.config(), {id});
    const auto plan = curation::plan_undo_keep(w.conn, "token");
    ASSERT_EQ(plan.planned.size(), 1u);
    // Created after the keep, which ran on the real file system, so the faults hit the undo alone.
    FaultFs f;
    c.change(from, f);

    EXPECT_EQ(curation::perform_undo(f, plan.planned[0]), c.error);
    // Whatever the reason, the copy must survive byte for byte, since it may be the last good one.
    EXPECT_EQ(read_file(plan.planned[0].to), content_of(10'000));
  }
}

TEST(UndoKeep, TheRecordGoesThroughOnlyWhileTheTrackIsAsPlanned) {
  for (const char* change : {"UPDATE tracks SET tags_written_at = 300 WHERE id = ?1",
                             "UPDATE tracks SET path = path || '.x' WHERE id = ?1"}) {
    SCOPED_TRACE(change);
    UndoWorld w;
    const auto from = w.inbox / "a.mp3";
    const auto id = add_track(w.conn, w, from, content_of(1000));
    const auto config = w.config("transfer = \"move\"\n");
    w.keep(config, {id});
    const auto plan = curation::plan_undo_keep(w.conn, "token");
    ASSERT_EQ(plan.planned.size(), 1u);
    ASSERT_EQ(curation::perform_undo(w.real, plan.planned[0]), std::nullopt);
    // The tag writer (or a scan) got to the track between the plan and the record.
    sql(w.conn, change, {id});
    // Taken after the interfering change, so the comparison below shows that the refused record
    // altered nothing in the row, though the file is already back in the Inbox.
    const auto before = db::get_track(w.conn, id);

    EXPECT_THROW(curation::apply_undo_keep(w.conn, config, plan.planned[0], 200), curation::UndoConflict);
    EXPECT_EQ(db::get_track(w.conn, id), before);
    EXPECT_EQ(w.transfer_status(id), "done");
  }
}
