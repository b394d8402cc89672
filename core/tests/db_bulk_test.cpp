/*
 * Checks how scanned files are written to `tracks` in bulk, and above all that dropping the
 * table's indexes during a large write leaves no trace afterwards. Most tests build files with
 * library_files, write them through upsert_scanned_all, then compare track_indexes with
 * fresh_indexes, the list an untouched new database gives. The write is put through success, rows
 * already stored, a refusal near the end, a commit while paused and a newer schema. Sizes derive
 * from index_pause_minimum where a test needs the pausing path, so they follow that constant if it
 * changes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "morvel_core/db.hpp"
#include "support/statement_journals.hpp"
#include "support/temp_dir.hpp"
#include "support/track_rows.hpp"

namespace db = morvel_core::db;

namespace {

// Every index of `tracks` with its definition, in name order.
std::string track_indexes(db::Connection& c) {
  // COALESCE is needed because SQLite stores no SQL text for the indexes it makes itself: joining
  // a name to NULL gives NULL, and group_concat would skip that index.
  auto st = c.prepare(
      "SELECT group_concat(name || ': ' || COALESCE(sql, '(automatic)'), char(10)) FROM "
      "(SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'tracks' ORDER BY name)");
  st.step();
  return st.row().get<std::string>(0);
}

std::string fresh_indexes() {
  auto c = db::Connection::open_file(":memory:");
  db::init(c);
  return track_indexes(c);
}

using morvel_test::count;
using morvel_test::memory_db;

// Paths and titles are unique, while artists repeat every 97 files, so a sort by artist meets many
// ties.
std::vector<db::ScannedFile> library_files(std::size_t n) {
  std::vector<db::ScannedFile> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto f = morvel_test::library_file(fmt::format("/m/Library/20261019/{:05}.mp3", i));
    f.rel_path = fmt::format("20261019/{:05}.mp3", i);
    f.artist = fmt::format("Artist {}", i % 97);
    f.title = fmt::format("Title {}", i);
    out.push_back(std::move(f));
  }
  return out;
}

TEST(DbBulk, PausesOnlyForManyRowsIntoAFewTimesSmallerTable) {
  struct Case {
    std::int64_t rows;
    std::size_t incoming;
    bool pause;
  };
  // With 2,000 files coming, 1,000 stored rows still pause and 1,001 do not: the limit is half the
  // incoming count. A negative row count does not prevent the pause.
  const Case cases[] = {
      {0, db::index_pause_minimum - 1, false}, {0, db::index_pause_minimum, true},  {1'000, 2'000, true},
      {1'001, 2'000, false},                   {50'000, 100'000, true},            {60'000, 100'000, false},
      {-1, 5'000, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db::worth_pausing_indexes(c.rows, c.incoming), c.pause) << c.rows << " rows, " << c.incoming << " incoming";
  }
}

TEST(DbBulk, LargeFirstWriteStoresEveryRowAndEndsWithTheSameIndexes) {
  auto c = memory_db();
  const auto files = library_files(db::index_pause_minimum + 500);
  db::upsert_scanned_all(c, files, 1000);
  EXPECT_EQ(db::track_count(c), static_cast<std::int64_t>(files.size()));
  EXPECT_EQ(track_indexes(c), fresh_indexes());
  // The rebuilt indexes answer queries: an artist-sorted page and a lookup by folder.
  const auto page = db::list_tracks(c, db::TrackQuery::from_pairs({{"sort", "artist"}, {"limit", "3"}}));
  ASSERT_EQ(page.tracks.size(), 3u);
  EXPECT_EQ(page.tracks[0].artist, "Artist 0");
  EXPECT_EQ(page.total, files.size());
  // INDEXED BY makes the query fail if tracks_folder is missing or unusable, where SQLite would
  // otherwise quietly scan the table.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM tracks INDEXED BY tracks_folder WHERE folder = 'Library'"),
            static_cast<std::int64_t>(files.size()));
}

// A scan's rows, new or stored, are written without a statement journal: written with one, a first
// scan spilled a copy of every page it touched to a temporary file, some twenty writes per file.
TEST(DbBulk, ScannedRowsAreWrittenWithoutAStatementJournal) {
  for (const std::size_t n : {std::size_t{600}, db::index_pause_minimum + 500}) {
    morvel_test::TempDir dir;
    morvel_test::StatementJournalCount journals;
    auto c = db::open(fmt::format("file:{}?vfs={}", (dir.path() / "morvel.db").string(), journals.name()));
    // Read after the open, so a journal used while the schema was created is not counted.
    const int before = journals.opened();
    auto files = library_files(n);
    db::upsert_scanned_all(c, files, 1000);
    EXPECT_EQ(db::track_count(c), static_cast<std::int64_t>(n));
    EXPECT_EQ(journals.opened(), before) << n << " new rows";

    // Every file changed since: each stored row is updated, and its revision grows once.
    for (auto& f : files) f.title = "Retitled";
    db::upsert_scanned_all(c, files, 2000);
    EXPECT_EQ(journals.opened(), before) << n << " stored rows";
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM tracks WHERE title = 'Retitled' AND revision = 1 AND first_seen_at = 1000"),
              static_cast<std::int64_t>(n));
  }
}

TEST(DbBulk, RowsAlreadyStoredKeepWhatTheUserSetWhenIndexesArePaused) {
  auto c = memory_db();
  auto files = library_files(db::index_pause_minimum);
  db::upsert_scanned(c, files[7], 1000);
  std::string id;
  {
    auto st = c.prepare("SELECT id FROM tracks");
    ASSERT_TRUE(st.step());
    id = st.row().get<std::string>(0);
  }
  c.prepare("UPDATE tracks SET rating = 4, liked = 1 WHERE id = ?1").bind_all(id).run();

  files[7].title = "Retitled";
  // Makes sure that one stored row still leads to the pausing path. Without this check the test
  // could pass without ever dropping an index.
  ASSERT_TRUE(db::worth_pausing_indexes(1, files.size()));
  db::upsert_scanned_all(c, files, 2000);

  const auto t = db::get_track(c, id).value();
  EXPECT_EQ(t.title, "Retitled");
  EXPECT_EQ(t.rating, 4);
  EXPECT_TRUE(t.liked);
  EXPECT_EQ(t.first_seen_at, 1000);
  EXPECT_EQ(db::track_count(c), static_cast<std::int64_t>(files.size()));
  EXPECT_EQ(track_indexes(c), fresh_indexes());
}

TEST(DbBulk, FailedWriteLeavesNoRowAndEveryIndex) {
  auto c = memory_db();
  const auto files = library_files(db::index_pause_minimum + 10);
  // The trigger refuses the file at index index_pause_minimum, with nine after it. ABORT undoes
  // only the failing statement, so the empty table below shows that the whole write was rolled
  // back.
  c.exec(fmt::format(
      "CREATE TRIGGER refuse BEFORE INSERT ON tracks WHEN NEW.path = '{}' BEGIN SELECT RAISE(ABORT, 'refused'); END",
      files[db::index_pause_minimum].path));
  EXPECT_THROW(db::upsert_scanned_all(c, files, 1000), db::DbError);
  EXPECT_EQ(db::track_count(c), 0);
  EXPECT_EQ(track_indexes(c), fresh_indexes());
  EXPECT_FALSE(c.in_transaction());
}

TEST(DbBulk, PauseCommittedWithoutRestoreIsMendedByItsEndAndByTheNextOpen) {
  morvel_test::TempDir dir;
  const std::string path = (dir.path() / "morvel.db").string();
  {
    auto c = db::open(path);
    {
      // A scan that failed half-way commits what it wrote, the dropped indexes with it.
      db::Transaction tx(c);
      // Declared after the transaction and so destroyed before it, but by then commit() has run:
      // the indexes come back after the commit, not as part of it.
      db::TrackIndexPause pause(c);
      db::upsert_scanned_all(c, library_files(10), 1000);
      tx.commit();
      // Automatic indexes have NULL sql and cannot be dropped, so they are left out of the count.
      EXPECT_EQ(count(c, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                         "AND tbl_name = 'tracks'"),
                0);
    }
    EXPECT_EQ(track_indexes(c), fresh_indexes());
    // A process that ends while paused leaves the file without them.
    db::drop_track_indexes(c);
  }
  auto c = db::open(path);
  EXPECT_EQ(track_indexes(c), fresh_indexes());
}

TEST(DbBulk, NewerSchemaIsNeverTouched) {
  auto c = memory_db();
  c.exec("PRAGMA user_version = 13");
  // The index gets a definition written here, so a drop and rebuild from the program's own schema
  // would show up in the comparison.
  c.exec("DROP INDEX tracks_by_artist");
  c.exec("CREATE INDEX tracks_by_artist ON tracks(artist)");
  const std::string before = track_indexes(c);
  db::upsert_scanned_all(c, library_files(db::index_pause_minimum), 1000);
  EXPECT_EQ(track_indexes(c), before);
  EXPECT_EQ(db::track_count(c), static_cast<std::int64_t>(db::index_pause_minimum));
}

}  // namespace
