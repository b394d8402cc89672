// The tag writer's decision: a table over every state a track's row and file can be in, and, over
// every combination of what can be known, that an owed write ends only in its documented ways.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "writer/decide.hpp"

namespace {

using morvel::writer::Decision;
using morvel::writer::Facts;
using morvel::writer::FileState;
using morvel::writer::Outcome;
using morvel::writer::RowState;
using morvel::writer::Wait;

// Tests compare and print decisions through this text. The wait reason is appended for
// Outcome::wait alone, as "name (reason)", so two waits with different reasons differ, while the
// reason held by any other outcome takes no part in the comparison.
std::string shown(const Decision& d) {
  std::string out(morvel::writer::name_of(d.outcome));
  if (d.outcome == Outcome::wait) out += std::string(" (") + std::string(morvel::writer::name_of(d.wait)) + ")";
  return out;
}

// Another program's later change to an owned tag, read from the file.
Facts theirs_later() {
  // Sets just the two facts that matter and leaves reading.owned_as_known and
  // reading.other_recording at their defaults. The table pairs this with the same changed file
  // without written_since_request, which expects write_now: that flag alone turns the result into
  // a conflict.
  Facts f;
  f.file = FileState::changed;
  f.reading.written_since_request = true;
  return f;
}

// Calls decide() on hand-built facts, with no file or database behind them. Several rows fix an
// order between facts that hold at once: a settling file is the wait shown even when the row is
// unreadable, and a read-only file that already holds the edit counts as written rather than
// waiting.
TEST(WriterDecide, EachStateOfTheRowAndFileHasItsOutcome) {
  // Starts from default Facts and applies one change, so each case spells out just what differs
  // from the first, "ok, as recorded", whose facts are all defaults.
  const auto with = [](auto change) {
    Facts f;
    change(f);
    return f;
  };
  const struct {
    std::string name;
    Facts facts;
    Decision expected;
  } cases[] = {
      {"ok, as recorded", {}, {Outcome::write_now}},
      {"ok, holding the edit already", with([](Facts& f) { f.holds_edit = true; }), {Outcome::written}},
      {"missing, its file away", with([](Facts& f) { f.row = RowState::missing; f.file = FileState::gone; }),
       {Outcome::wait, Wait::gone}},
      {"missing, its file back as it was",
       with([](Facts& f) {
         // The row still says missing, but the file can be read again and its owned tags are as
         // known. The file's state decides here, so the write goes ahead without waiting for the
         // row to become ok.
         f.row = RowState::missing;
         f.file = FileState::changed;
         f.reading.owned_as_known = true;
       }),
       {Outcome::write_now}},
      {"unreadable: not audio just now",
       with([](Facts& f) { f.row = RowState::unreadable; f.file = FileState::unreadable; }),
       {Outcome::wait, Wait::unreadable}},
      {"unreadable, then reading again",
       with([](Facts& f) {
         f.row = RowState::unreadable;
         f.file = FileState::changed;
         f.reading.owned_as_known = true;
       }),
       {Outcome::write_now}},
      {"settling: another program writing it", with([](Facts& f) { f.file = FileState::settling; }),
       {Outcome::wait, Wait::settling}},
      {"settling, its row unreadable meanwhile",
       with([](Facts& f) { f.row = RowState::unreadable; f.file = FileState::settling; }),
       {Outcome::wait, Wait::settling}},
      {"a symbolic link in its place", with([](Facts& f) { f.file = FileState::link; }), {Outcome::wait, Wait::link}},
      {"a folder in its place", with([](Facts& f) { f.file = FileState::not_a_file; }),
       {Outcome::wait, Wait::not_a_file}},
      {"read-only", with([](Facts& f) { f.file = FileState::read_only; }), {Outcome::wait, Wait::read_only}},
      {"read-only, holding the edit", with([](Facts& f) { f.file = FileState::read_only; f.holds_edit = true; }),
       {Outcome::written}},
      {"pending delete", with([](Facts& f) { f.row = RowState::pending_delete; }),
       {Outcome::wait, Wait::pending_delete}},
      {"a keep's undo window still open", with([](Facts& f) { f.window_open = true; }),
       {Outcome::wait, Wait::undo_window}},
      {"the row deleted", with([](Facts& f) { f.row = RowState::gone; }), {Outcome::ended_by_user}},
      {"role changed: back in the Inbox", with([](Facts& f) { f.library = false; }), {Outcome::ended_by_user}},
      {"its folder no longer a library folder of the configuration",
       with([](Facts& f) { f.in_library_folder = false; }), {Outcome::ended_by_user}},
      {"a format that can't hold the tags", with([](Facts& f) { f.holds_tags = false; }), {Outcome::not_ownable}},
      {"changed, its owned tags as known (a touch, another field)",
       with([](Facts& f) {
         f.file = FileState::changed;
         f.reading.owned_as_known = true;
         // Written after the request, yet the owned tags are as known, so there is nothing of
         // another program's to lose. Without owned_as_known these facts would equal
         // theirs_later() and give a conflict.
         f.reading.written_since_request = true;
       }),
       {Outcome::write_now}},
      {"changed: another program's owned tags, after the request", theirs_later(), {Outcome::conflict}},
      {"changed: another program's owned tags, before the request",
       with([](Facts& f) { f.file = FileState::changed; }), {Outcome::write_now}},
      {"changed: another recording at the path",
       with([](Facts& f) {
         f.file = FileState::changed;
         // Outranks the matching owned tags set below: equal tags on a different recording must
         // not let the edit through.
         f.reading.other_recording = true;
         f.reading.owned_as_known = true;
       }),
       {Outcome::conflict}},
      {"a write of ours unsure, the file holding it",
       with([](Facts& f) {
         f.file = FileState::changed;
         f.reading.written_since_request = true;
         f.ours_unsure = true;
         // This is what separates the case from the last one in the table, which has the same
         // facts without it and ends in a conflict. An unsure write of ours does not by itself
         // excuse a later change.
         f.holds_edit = true;
       }),
       {Outcome::written}},
      {"a write of ours unsure and recorded as placed, a newer edit owed",
       with([](Facts& f) { f.ours_unsure = true; }), {Outcome::write_now}},
      {"a write of ours unsure, another program's owned tags after it",
       with([](Facts& f) {
         // Replaces the whole Facts, so ours_unsure has to be set after it.
         f = theirs_later();
         f.ours_unsure = true;
       }),
       {Outcome::conflict}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(morvel::writer::decide(c.facts)), shown(c.expected)) << c.name;
  }
}

// Over every combination of what the writer can know: the outcomes that end the owed write are the
// documented ends, each only where its reason holds, and whatever a file can leave by itself keeps
// the write owed.
TEST(WriterDecide, AnOwedWriteEndsOnlyInItsDocumentedWays) {
  // Both lists are written by hand: a state added to either enum is tried only once it is added
  // here, and the product checked at the end must grow with it.
  const RowState rows[] = {RowState::gone, RowState::ok, RowState::missing, RowState::unreadable,
                           RowState::pending_delete};
  const FileState files[] = {FileState::as_recorded, FileState::changed,  FileState::settling,
                             FileState::read_only,   FileState::gone,     FileState::link,
                             FileState::not_a_file,  FileState::unreadable};
  int seen = 0;
  for (const auto row : rows) {
    for (const auto file : files) {
      // One bit for each of the nine flags set below, 512 combinations. For example, bits 7 sets
      // library, in_library_folder and holds_tags alone; 263 (256 + 7) adds written_since_request,
      // which with a changed file and an ok row is the theirs_later() case. A tenth flag needs a
      // wider shift and a new total.
      for (unsigned bits = 0; bits < (1u << 9); ++bits) {
        Facts f;
        f.row = row;
        f.file = file;
        f.library = (bits & 1u) != 0;
        f.in_library_folder = (bits & 2u) != 0;
        f.holds_tags = (bits & 4u) != 0;
        f.window_open = (bits & 8u) != 0;
        f.holds_edit = (bits & 16u) != 0;
        f.ours_unsure = (bits & 32u) != 0;
        f.reading.other_recording = (bits & 64u) != 0;
        f.reading.owned_as_known = (bits & 128u) != 0;
        f.reading.written_since_request = (bits & 256u) != 0;
        const Decision d = morvel::writer::decide(f);
        // Worked out from the inputs, apart from decide(), so it can be checked in both
        // directions: ended_by_user needs it, and it forces ended_by_user.
        const bool user_ended = row == RowState::gone || !f.library || !f.in_library_folder;
        SCOPED_TRACE(::testing::Message() << "row " << static_cast<int>(row) << ", file " << static_cast<int>(file)
                                          << ", bits " << bits << ": " << shown(d));
        ++seen;
        // write_now leaves the write owed just as wait does: deciding to write is not yet having
        // written.
        EXPECT_EQ(morvel::writer::ends_owed(d.outcome), d.outcome != Outcome::wait && d.outcome != Outcome::write_now);
        switch (d.outcome) {
          case Outcome::written:  // the file holds it
            EXPECT_TRUE(f.holds_edit);
            break;
          case Outcome::conflict:  // another program's change, read from the file
            // The reading flags are also set with the other file states here, so this shows that
            // they produce a conflict for a changed file only.
            EXPECT_EQ(file, FileState::changed);
            EXPECT_TRUE(f.reading.other_recording || (!f.reading.owned_as_known && f.reading.written_since_request));
            break;
          case Outcome::ended_by_user:
            EXPECT_TRUE(user_ended);
            break;
          case Outcome::not_ownable:  // never a write that could be owed
            EXPECT_FALSE(f.holds_tags);
            break;
          case Outcome::write_now:
            EXPECT_TRUE(file == FileState::as_recorded || file == FileState::changed);
            // With the edit already in the file, another write is never chosen.
            EXPECT_FALSE(f.holds_edit);
            break;
          case Outcome::wait:
            EXPECT_NE(d.wait, Wait::none);
            break;
        }
        // What a file can leave by itself, and a delete that can still be undone, never end it.
        const bool passing = file == FileState::gone || file == FileState::link || file == FileState::not_a_file ||
                             file == FileState::settling || file == FileState::unreadable ||
                             row == RowState::pending_delete || row == RowState::missing ||
                             row == RowState::unreadable;
        // The exclusions are the proper ends: the user's, a format that can't hold the tags, and
        // an edit already in the file. A changed file is left out because a missing or unreadable
        // row can come with one, and its reading may rightly end in a conflict.
        if (passing && !user_ended && f.holds_tags && !f.holds_edit && !(file == FileState::changed)) {
          EXPECT_FALSE(morvel::writer::ends_owed(d.outcome));
        }
        // Comes before every other reason, even when the file holds the edit or its format can't
        // hold the tags.
        if (user_ended) {
          EXPECT_EQ(d.outcome, Outcome::ended_by_user);
        }
      }
    }
  }
  // 20480 combinations; guards against a loop that silently skips some.
  EXPECT_EQ(seen, 5 * 8 * 512);
}

}  // namespace
