/*
 * Covers the track rows of the database: how a scanned file is merged into a stored row, how file
 * stamps decide whether a file changed, how rows go missing and come back, and how tracks are
 * turned into JSON. Most tests fill an in-memory database through upsert_scanned, change columns
 * directly with SQL to play the user or another program, and read the row back with get_track or
 * list_tracks. Ids are made by the store, so a test first lists the tracks to learn them. Later
 * steps within a test often build on the row that earlier ones left, so their order matters.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "morvel_core/db.hpp"
#include "morvel_core/ids.hpp"
#include "support/temp_dir.hpp"
#include "support/track_rows.hpp"

namespace db = morvel_core::db;

namespace {

using morvel_test::library_file;
using morvel_test::memory_db;

// An empty b means there is no second parameter. If the SQL has a ?2 all the same, it stays
// unbound and SQLite reads it as NULL, so an empty text can't be passed this way.
void exec_bound(db::Connection& c, const std::string& sql, const std::string& a, const std::string& b = {}) {
  auto st = c.prepare(sql);
  st.bind(1, a);
  if (!b.empty()) st.bind(2, b);
  st.run();
}

}  // namespace

TEST(DbTrack, DerivedMembers) {
  EXPECT_EQ(db::file_name_of("/music/in/Release/01 a.mp3"), "01 a.mp3");
  EXPECT_EQ(db::file_name_of("/"), "");
  EXPECT_EQ(db::file_name_of(""), "");
  // A trailing slash is ignored, so the last real piece is the name, while "/" and ".." have none
  // and give an empty text.
  EXPECT_EQ(db::file_name_of("/music/dir/"), "dir");
  EXPECT_EQ(db::file_name_of("/music/.."), "");
  // The byte ff can't occur in UTF-8, so it is replaced by U+FFFD, the three bytes ef bf bd. The
  // name can then go into JSON.
  EXPECT_EQ(db::file_name_of("/music/bad\xff.mp3"), "bad\xef\xbf\xbd.mp3");

  struct Case {
    std::optional<std::string> rel_path, release_dir, want;
  };
  for (const auto& c : {
           // The file name is cut off the end, and the first piece is cut too if it equals the
           // release folder: Release/CD1/01.mp3 leaves CD1. When no piece is left the result is
           // null, but Release//01.mp3 still has an empty piece in the middle and gives an empty
           // text, which is not the same as null. A first piece that differs from the release,
           // such as Other, is kept.
           Case{"Release/CD1/01.mp3", "Release", "CD1"},
           Case{"Release/01.mp3", "Release", std::nullopt},
           Case{"01.mp3", std::nullopt, std::nullopt},
           Case{"Release", "Release", std::nullopt},  // one piece: the file itself
           Case{"20261019/Artist - Album/01.mp3", std::nullopt, "20261019/Artist - Album"},
           Case{"Other/CD1/01.mp3", "Release", "Other/CD1"},
           Case{"Release//01.mp3", "Release", ""},  // empty pieces count
           Case{std::nullopt, "Release", std::nullopt},
       }) {
    EXPECT_EQ(db::rel_dir_of(c.rel_path, c.release_dir), c.want) << c.rel_path.value_or("<null>");
  }

  EXPECT_EQ(db::split_labels("  rap \t  vocal  "), (std::vector<std::string>{"rap", "vocal"}));
  EXPECT_TRUE(db::split_labels("").empty());

  // To be read as a tag the text needs a two-digit number, a code in capitals and a name after it.
  // The code may have one dot, not two, and parts of one or five letters are refused. The result
  // is the bare code, whether or not the store knows it.
  for (const auto& [tag, code] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"09 DNB.LIQ E4 Drum & Bass (Liquid)", "DNB.LIQ"},
           {"12 ZZZ Unknown", "ZZZ"},
           {"12 ZZZ E9", "ZZZ"},  // three words: E9 is the name
           {"12 ZZZ", std::nullopt},
           {"1 ZZZ Name", std::nullopt},
           {"12 zzz Name", std::nullopt},
           {"12 A.BB Name", std::nullopt},
           {"12 AB.CD.EF Name", std::nullopt},
           {"12 ABCDE Name", std::nullopt},
           {"Just an album", std::nullopt},
       }) {
    EXPECT_EQ(db::album_tag_code(tag), code) << tag;
  }
}

// One row is carried through six upserts, with f changed in place between most of them, so each
// block relies on the state left by the one before. The rule under test is which side wins: an
// absent field in f leaves the stored value alone, except where a foreign tag takes the place of
// the album code.
TEST(DbTrack, UpsertInsertsThenKeepsWhatTheUserSet) {
  auto c = memory_db();
  auto f = library_file("/music/lib/20261019/a.mp3");
  f.labels = std::vector<std::string>{"vocal"};
  f.original_album = "Some Album";
  db::upsert_scanned(c, f, 1000);
  auto page = db::list_tracks(c, {});
  ASSERT_EQ(page.tracks.size(), 1u);
  const db::Track t0 = page.tracks[0];
  EXPECT_TRUE(morvel_core::ids::is_id(t0.id));
  EXPECT_EQ(t0.first_seen_at, 1000);
  EXPECT_EQ(t0.labels, std::vector<std::string>{"vocal"});
  EXPECT_EQ(t0.energy, 0);

  // Unchanged file upserted again: same row, same id and first sighting; the write counts as a change.
  db::upsert_scanned(c, f, 2000);
  auto again = db::get_track(c, t0.id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->revision, t0.revision + 1);
  // The revision is the one expected difference. Setting it back lets the next line compare the
  // rest of the track at once, first_seen_at included, which must stay 1000 although this upsert
  // came at 2000.
  again->revision = t0.revision;
  EXPECT_EQ(*again, t0);

  // The user rates, likes and tags; another program rewrites the Album tag with a known code.
  exec_bound(c, "UPDATE tracks SET rating = 4, liked = 1, genre_code = 'HOU', energy = 2, to_confirm = 1 WHERE id = ?1",
             t0.id);
  // The pair is a code and its energy. Read from the file, it overrides the HOU and 2 that were
  // just set in the database, while rating, liked and to_confirm have no source in the file and
  // stay.
  f.album = std::make_pair(std::string("TEC.PEA"), 5);
  // Absent is not the same as an empty list: it means the file said nothing about labels.
  f.labels.reset();
  f.original_album = "Changed Album";
  db::upsert_scanned(c, f, 3000);
  auto t1 = db::get_track(c, t0.id).value();
  EXPECT_EQ(t1.rating, 4);
  EXPECT_TRUE(t1.liked);
  EXPECT_TRUE(t1.to_confirm);
  EXPECT_EQ(t1.genre_code, "TEC.PEA");
  EXPECT_EQ(t1.energy, 5);
  EXPECT_EQ(t1.labels, std::vector<std::string>{"vocal"}) << "absent labels keep the stored ones";
  EXPECT_EQ(t1.original_album, "Some Album") << "the first original album stays";

  // Rewritten to a tag-shaped text with an unknown code.
  f.album.reset();
  // A foreign tag clears both genre and energy. The E3 in its text is not taken over, so energy
  // becomes 0, and only QQQ is reported as the foreign code.
  f.foreign_tag = "07 QQQ E3 Unknown Genre";
  db::upsert_scanned(c, f, 4000);
  auto t2 = db::get_track(c, t0.id).value();
  EXPECT_EQ(t2.genre_code, std::nullopt);
  EXPECT_EQ(t2.energy, 0);
  EXPECT_EQ(t2.foreign_tag, "07 QQQ E3 Unknown Genre");
  EXPECT_EQ(t2.foreign_code, "QQQ");

  // The file says nothing: what the user set in the database stays, the foreign tag clears.
  exec_bound(c, "UPDATE tracks SET genre_code = 'HOU', energy = 3 WHERE id = ?1", t0.id);
  // Now neither an album code nor a foreign tag is present, and this time the missing album code
  // does not clear the genre: HOU and 3 stay.
  f.foreign_tag.reset();
  db::upsert_scanned(c, f, 5000);
  auto t3 = db::get_track(c, t0.id).value();
  EXPECT_EQ(t3.genre_code, "HOU");
  EXPECT_EQ(t3.energy, 3);
  EXPECT_EQ(t3.foreign_tag, std::nullopt);

  // Unreadable now: tags were not read, so genre, energy and labels stay.
  db::ScannedFile bad = library_file(f.path);
  bad.state = "unreadable";
  bad.artist = "Fallback";
  bad.title = "a";
  bad.track_no = 1;
  db::upsert_scanned(c, bad, 6000);
  auto t4 = db::get_track(c, t0.id).value();
  EXPECT_EQ(t4.state, "unreadable");
  EXPECT_EQ(t4.artist, "Fallback");
  EXPECT_EQ(t4.track_no, 1u);
  EXPECT_EQ(t4.genre_code, "HOU");
  EXPECT_EQ(t4.energy, 3);
  EXPECT_EQ(t4.labels, std::vector<std::string>{"vocal"});
  EXPECT_EQ(t4.first_seen_at, 1000);
  EXPECT_EQ(t4.rating, 4);
}

TEST(DbTrack, RevisionGrowsWithEveryWriteOfTheRowAndAcrossReopening) {
  morvel_test::TempDir dir;
  const auto path = (dir / "morvel.db").string();
  std::string id;
  std::int64_t before = 0;
  {
    auto c = db::open(path);
    db::upsert_scanned(c, library_file("/l/a.mp3"), 1);
    db::upsert_scanned(c, library_file("/l/b.mp3"), 1);
    id = db::list_tracks(c, {}).tracks.at(0).id;
    before = db::get_track(c, id)->revision;
    exec_bound(c, "UPDATE tracks SET rating = 3 WHERE id = ?1", id);
    exec_bound(c, "UPDATE tracks SET liked = 1, energy = 2 WHERE id = ?1", id);
    // Three columns changed in two statements, yet the revision grew by 2.
    EXPECT_EQ(db::get_track(c, id)->revision, before + 2) << "one step per statement, not per column";
  }
  auto c = db::open(path);
  exec_bound(c, "UPDATE tracks SET play_count = play_count + 1 WHERE id = ?1", id);
  // The count goes on from before + 2 after the file was closed and reopened, so it is stored with
  // the row and not kept in memory.
  EXPECT_EQ(db::get_track(c, id)->revision, before + 3) << "a column outside the document counts too";
  for (const auto& t : db::list_tracks(c, {}).tracks) {
    if (t.id != id) {
      // Both rows were inserted in the same way and start at the same revision, so the value noted
      // for one serves for the other.
      EXPECT_EQ(t.revision, before) << "other rows stay";
    }
  }
}

// Every column's change grows the revision, except the stamp's columns that no document shows: a
// file that only took a new stamp (a chmod, a copy that kept its times) is no change of its track.
TEST(DbTrack, RevisionGrowsWithEveryColumnButTheHiddenStamp) {
  auto c = memory_db();
  db::upsert_scanned(c, library_file("/l/a.mp3"), 1);
  const std::string id = db::list_tracks(c, {}).tracks.at(0).id;
  std::vector<std::pair<std::string, std::string>> columns;
  {
    // The column list comes from the live table, so a column added later is tested without
    // touching this test. The revision itself is left out because it is the counter being watched.
    auto st = c.prepare("SELECT name, type FROM pragma_table_info('tracks') WHERE name != 'revision'");
    while (st.step()) columns.emplace_back(st.row().get<std::string>(0), st.row().get<std::string>(1));
  }
  // Guards against a query that returns too little, with which the loop below would pass having
  // checked next to nothing.
  ASSERT_GT(columns.size(), 40u);
  const std::set<std::string> hidden{"mtime", "ctime", "device", "inode"};
  std::string current_id = id;
  for (const auto& [name, type] : columns) {
    SCOPED_TRACE(name);
    // The new value differs from the old one even for NULL: a text NULL becomes 'x' and a numeric
    // NULL becomes 1. A rating of 0 becomes 1, which its range check of 0 to 5 allows.
    const std::string value = type == "TEXT" ? fmt::format("COALESCE({0}, '') || 'x'", name)
                                             : fmt::format("COALESCE({0}, 0) + 1", name);
    const auto before = db::get_track(c, current_id)->revision;
    exec_bound(c, fmt::format("UPDATE tracks SET {} = {} WHERE id = ?1", name, value), current_id);
    // Changing the id column renames the row, so later look-ups have to follow it or they would
    // find nothing.
    if (name == "id") current_id += "x";
    EXPECT_EQ(db::get_track(c, current_id)->revision, hidden.contains(name) ? before : before + 1);
  }
}

TEST(DbTrack, DetailStampAndLocation) {
  auto c = memory_db();
  const auto f = library_file("/music/lib/20261019/a.mp3");
  db::upsert_scanned(c, f, 1000);
  const std::string id = db::list_tracks(c, {}).tracks.at(0).id;

  EXPECT_EQ(db::file_stamp(c, f.path), (db::StoredStamp{{1000, 50, 0, 0, 0, true}, "ok"}));
  EXPECT_FALSE(db::file_stamp(c, "/elsewhere.mp3"));
  EXPECT_FALSE(db::track_detail(c, "no-such-id"));

  exec_bound(c, "UPDATE tracks SET source_path = '/in/a.mp3', tags_written_at = 77, original_comment = 'hi' WHERE id = ?1",
             id);
  const auto d = db::track_detail(c, id).value();
  EXPECT_EQ(d.path, f.path);
  EXPECT_EQ(d.source_path, "/in/a.mp3");
  EXPECT_EQ(d.tags_written_at, 77);
  EXPECT_EQ(d.play_count, 0u);
  EXPECT_EQ(d.last_played_at, std::nullopt);
  EXPECT_EQ(d.original_comment, "hi");

  // Seen again elsewhere: location changes, a missing row comes back, pending_delete stays.
  exec_bound(c, "UPDATE tracks SET state = 'missing' WHERE id = ?1", id);
  // The path is unchanged, and it is by the path that touch_location finds its row. Folder, batch
  // and rel_path are what it rewrites, and a batch that was reset becomes NULL.
  auto moved = f;
  moved.folder = "Other";
  moved.batch.reset();
  moved.rel_path = "a.mp3";
  EXPECT_EQ(db::touch_location(c, moved), 1);
  auto t = db::get_track(c, id).value();
  EXPECT_EQ(t.state, "ok");
  EXPECT_EQ(t.folder, "Other");
  EXPECT_EQ(t.batch, std::nullopt);
  exec_bound(c, "UPDATE tracks SET state = 'pending_delete' WHERE id = ?1", id);
  // Finding the file again must not cancel a deletion that is waiting, so of the two states tried
  // here only missing goes back to ok.
  db::touch_location(c, moved);
  EXPECT_EQ(db::get_track(c, id)->state, "pending_delete");
  auto nowhere = moved;
  nowhere.path = "/not/known.mp3";
  EXPECT_EQ(db::touch_location(c, nowhere), 0);
}

// A stamp is what a version-control index keeps: it vouches for a file only when it was taken after
// its change's second, and a recorded stamp round-trips through its columns.
TEST(DbTrack, StampsVouchOnlyAfterTheirChangesSecond) {
  // The braces set the fields to zero, so those not filled in below have a known value.
  struct stat st {};
  st.st_size = 4096;
  st.st_mtime = 1'000;
  st.st_ctime = 2'000;
  st.st_dev = 7;
  st.st_ino = 42;
  // The latest change is at 2000. A stamp taken at 2000 or 2001 is racy, since a further change
  // could still fall in the same second and leave the same times; from 2002 on it is not. A clock
  // slightly behind, at 1999, is doubted too, but a change time ten seconds ahead, at 1990, is
  // not.
  const struct {
    std::int64_t taken_at;
    bool racy;
  } taken[] = {{2'000, true}, {2'001, true}, {2'002, false}, {1'999, true}, {1'990, false}};
  for (const auto& t : taken) EXPECT_EQ(db::stamp_of(st, t.taken_at, 1).racy, t.racy) << t.taken_at;

  const db::FileStamp recorded = db::stamp_of(st, 3'000, 1);
  const auto with = [&](auto change) {
    db::FileStamp s = recorded;
    change(s);
    return s;
  };
  using M = db::StampMatch;
  // The order of the tests inside compare shows here: a racy recorded stamp is unsure though all
  // its other values agree, and another device is unsure where another inode means changed. With a
  // granularity of 2, mtimes 1000 and 999 count as the same although halving and rounding down
  // would give 500 and 499, so what counts is the distance between them.
  const struct {
    const char* name;
    db::FileStamp recorded, now;
    std::int64_t granularity;
    M match;
  } cases[] = {
      {"the same", recorded, recorded, 1, M::same},
      {"another size", recorded, with([](auto& s) { s.size += 1; }), 1, M::changed},
      {"another mtime", recorded, with([](auto& s) { s.mtime -= 1; }), 1, M::changed},
      {"an mtime within FAT's two seconds", recorded, with([](auto& s) { s.mtime -= 1; }), 2, M::same},
      {"another change time", recorded, with([](auto& s) { s.ctime += 1; }), 1, M::changed},
      {"another inode", recorded, with([](auto& s) { s.inode += 1; }), 1, M::changed},
      {"another device", recorded, with([](auto& s) { s.device += 1; }), 1, M::unsure},
      {"a racy stamp", with([](auto& s) { s.racy = true; }), recorded, 1, M::unsure},
      {"recorded before change times", with([](auto& s) { s.device = s.inode = s.ctime = 0; }), recorded, 1, M::unsure},
  };
  for (const auto& c : cases) EXPECT_EQ(db::compare(c.recorded, c.now, c.granularity), c.match) << c.name;
  // Only FAT keeps two seconds: exFAT keeps 10 ms, ext4 nanoseconds.
  EXPECT_EQ(db::detail::granularity_of_type(0x4d44), 2);
  EXPECT_EQ(db::detail::granularity_of_type(0x2011BAB0), 1);
  EXPECT_EQ(db::detail::granularity_of_type(0xEF53), 1);

  // The stamp of a file by its path: one just written can't vouch for it; nothing, a folder or a
  // link is no file to stamp.
  morvel_test::TempDir dir;
  dir.write("fresh.mp3", "x");
  const auto fresh = db::stamp_of(dir / "fresh.mp3");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->racy);
  EXPECT_EQ(fresh->size, 1);
  std::filesystem::create_directory(dir / "folder.mp3");
  // The link leads to a regular file that could itself be stamped, so a null result shows that
  // links are not followed. All three names end in .mp3, so the kind of entry decides and not its
  // name.
  std::filesystem::create_symlink(dir / "fresh.mp3", dir / "link.mp3");
  for (const char* name : {"none.mp3", "folder.mp3", "link.mp3"}) EXPECT_EQ(db::stamp_of(dir / name), std::nullopt) << name;

  auto conn = memory_db();
  // Index 7 is the case named "a racy stamp", so a case inserted before it would shift this
  // choice. Both rounds use one path, and the second overwrites the stamp stored by the first.
  for (const auto& stamp : {recorded, cases[7].recorded}) {
    auto f = library_file("/music/lib/20261019/stamped.mp3");
    f.stamp = stamp;
    db::upsert_scanned(conn, f, 1000);
    const auto stored = db::file_stamp(conn, f.path).value().stamp;
    EXPECT_EQ(stored.racy, stamp.racy);
    // A match of same requires size, times, device and inode all to have survived the columns. The
    // racy one must come back unsure, or a doubtful stamp would vouch for its file once stored.
    EXPECT_EQ(db::compare(stored, recorded, 1), stamp.racy ? M::unsure : M::same);
  }
}

TEST(DbTrack, MarkMissing) {
  auto c = memory_db();
  for (const char* p : {"/l/a.mp3", "/l/b.mp3", "/l/c.mp3"}) db::upsert_scanned(c, library_file(p), 1);
  auto other = library_file("/o/x.mp3");
  other.folder = "Other";
  db::upsert_scanned(c, other, 1);

  // The list names the files that are present, and naming one twice does no harm. Of a, b and c in
  // Library only a is listed, so b and c turn missing and the count is 2.
  EXPECT_EQ(db::mark_missing(c, "Library", {"/l/a.mp3", "/l/a.mp3"}), 2);
  EXPECT_EQ(db::file_stamp(c, "/l/a.mp3")->state, "ok");
  EXPECT_EQ(db::file_stamp(c, "/l/b.mp3")->state, "missing");
  EXPECT_EQ(db::file_stamp(c, "/o/x.mp3")->state, "ok") << "other folders are left alone";
  // Already missing rows are not counted again; the present table starts empty each time.
  EXPECT_EQ(db::mark_missing(c, "Library", {"/l/b.mp3"}), 1);
  EXPECT_EQ(db::file_stamp(c, "/l/a.mp3")->state, "missing");
  EXPECT_FALSE(c.in_transaction());
}

TEST(DbTrack, FromRowRefusesBadColumns) {
  auto c = memory_db();
  db::upsert_scanned(c, library_file("/l/a.mp3"), 1);
  // SQLite stores a negative number without complaint, so the refusal has to come when the row is
  // turned into a track.
  c.exec("UPDATE tracks SET track_no = -1");
  EXPECT_THROW(db::list_tracks(c, {}), db::DbError);
  // The column's INTEGER type does not stop this, because SQLite keeps a text it can't convert as
  // text. track_no is put right in the same statement so that the error can only come from the
  // year.
  c.exec("UPDATE tracks SET track_no = 1, year = 'nineteen'");
  try {
    db::list_tracks(c, {});
    FAIL() << "a text in the year column must be refused";
  } catch (const db::DbError& e) {
    EXPECT_NE(std::string(e.what()).find("year"), std::string::npos) << e.what();
  }
}

TEST(DbTrack, JsonDocuments) {
  auto c = memory_db();
  auto f = library_file("/music/lib/20261019/a\xff.mp3");
  f.bpm = 128.0;
  f.labels = std::vector<std::string>{"rap", "vocal"};
  db::upsert_scanned(c, f, 1000);
  db::Track t = db::list_tracks(c, {}).tracks.at(0);

  const nlohmann::ordered_json j = t;
  std::vector<std::string> keys;
  for (const auto& [k, _] : j.items()) keys.push_back(k);
  // Order counts as well as content: ordered_json keeps the order in which the keys were added,
  // and the lists are compared position by position.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "file_name", "size", "format", "folder", "role", "batch", "release_dir", "rel_dir",
                      "track_no", "disc_no", "first_seen_at", "kept_at", "duration_ms", "artist", "title", "mix",
                      "label", "year", "bpm", "musical_key", "genre_code", "energy", "rating", "liked",
                      "original_album", "state", "labels", "to_confirm", "foreign_code", "revision"}));
  const std::string text = db::json_text(j);
  EXPECT_NE(text.find("\"bpm\":128.0"), std::string::npos) << text;
  EXPECT_NE(text.find("\"liked\":false"), std::string::npos);
  EXPECT_NE(text.find("\"labels\":[\"rap\",\"vocal\"]"), std::string::npos);
  EXPECT_NE(text.find("\"kept_at\":null"), std::string::npos);
  EXPECT_NE(text.find("\"rel_dir\":\"20261019\""), std::string::npos);
  // The full path stays out of the document; clients get file_name and rel_dir instead.
  EXPECT_EQ(text.find("\"path\""), std::string::npos);

  // The page written as text is the page's document, byte for byte.
  const auto written = [](const db::TrackPage& page) {
    morvel_core::JsonText out;
    db::write_json(out, page);
    return out.take();
  };
  // The total of 7 is deliberately not the number of tracks in the page: it is carried as given,
  // not counted from the list.
  db::TrackPage page{{t}, 7};
  EXPECT_EQ(written(page), db::json_text(nlohmann::ordered_json(page)));

  t.bpm = std::nan("");
  // The byte c3 opens a two-byte character that never ends, and JSON has no NaN. The first is
  // written as U+FFFD and the second as null, rather than making the whole document fail.
  t.artist = std::string("bad \xc3");
  const std::string text2 = db::json_text(nlohmann::ordered_json(t));
  EXPECT_NE(text2.find("\"bpm\":null"), std::string::npos);
  EXPECT_NE(text2.find("bad \xef\xbf\xbd"), std::string::npos);
  page.tracks.push_back(t);
  // The page now gets a third track next to the plain one and the NaN one, with infinity, a tab,
  // quotes, a non-ASCII letter and an empty label list, the places where two separate writers are
  // most likely to differ.
  t.bpm = std::numeric_limits<double>::infinity();
  t.title = "Tab\tand \"quotes\" \u00e9";
  t.labels.clear();
  page.tracks.push_back(t);
  EXPECT_EQ(written(page), db::json_text(nlohmann::ordered_json(page)));
  EXPECT_EQ(written(db::TrackPage{}), R"({"tracks":[],"total":0})");

  // Only t's other fields were changed above, so its id still finds the stored row.
  const nlohmann::ordered_json detail = db::track_detail(c, t.id).value();
  EXPECT_EQ(detail.begin().key(), "track");
  EXPECT_EQ(db::json_text(nlohmann::ordered_json(db::FolderCounts{1, 2, 3, 0})),
            R"({"tracks":1,"unreadable":2,"missing":3,"untriaged":0})");
  // A batch without a name keeps its key with a null value; the key is not dropped.
  EXPECT_EQ(db::json_text(nlohmann::ordered_json(db::Batch{std::nullopt, "Lib", 4, 1})),
            R"({"name":null,"folder":"Lib","total":4,"untagged":1})");
  EXPECT_EQ(db::json_text(nlohmann::ordered_json(db::CodeCount{"HOU", 3, 9})), R"({"code":"HOU","energy":3,"count":9})");
  EXPECT_EQ(db::json_text(nlohmann::ordered_json(db::TrackPage{})), R"({"tracks":[],"total":0})");
}
