/*
 * Pins down what opening a database file does to its schema: a new file is built whole, an old one
 * is migrated step by step, a current or newer one keeps its schema, and a broken one is refused.
 * Tests that need an old or odd state make it through Connection::open_file, which runs no
 * migrations, close that connection by ending its block, and then call db::open on the same path.
 * The helpers read the outcome back from SQLite's own catalogue, so the checks see what the file
 * really holds.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <fmt/format.h>

#include "morvel_core/db.hpp"
#include "support/temp_dir.hpp"

namespace db = morvel_core::db;

namespace {

// SQLite's own entries are left out: the automatic indexes behind TEXT primary keys and UNIQUE
// columns, and the sequence table that AUTOINCREMENT in tag_writes brings. Without the filter, the
// exact comparison of table names would fail on that sequence table.
std::set<std::string> names(db::Connection& c, const char* type) {
  std::set<std::string> out;
  auto st = c.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'");
  st.bind(1, type);
  while (st.step()) out.insert(st.row().get<std::string>(0));
  return out;
}

// Ordering by cid gives declaration order, and SQLite puts an added column at the end, so tests
// can address columns by position. A table that does not exist gives an empty list, not an error.
std::vector<std::string> columns(db::Connection& c, const std::string& table) {
  std::vector<std::string> out;
  auto st = c.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
  st.bind(1, table);
  while (st.step()) out.push_back(st.row().get<std::string>(0));
  return out;
}

std::string text_of(db::Connection& c, const std::string& sql) {
  auto st = c.prepare(sql);
  if (!st.step() || st.row().is_null(0)) return "<none>";
  return st.row().get<std::string>(0);
}

// The version-11 schema written out by hand, as an older release left it.
void build_version_11(db::Connection& c) {
  // The version set at the end is what makes db::open carry on with migration 12 instead of
  // starting from the first. This tracks table has 38 columns, the base for the position checks
  // made after migrating.
  c.exec(R"sql(
CREATE TABLE tracks (id TEXT PRIMARY KEY, path TEXT NOT NULL UNIQUE, size INTEGER NOT NULL, mtime INTEGER NOT NULL,
  format TEXT NOT NULL, folder TEXT NOT NULL, role TEXT NOT NULL, batch TEXT NULL, release_dir TEXT NULL,
  first_seen_at INTEGER NOT NULL, kept_at INTEGER NULL, source_path TEXT NULL, duration_ms INTEGER NULL,
  artist TEXT NULL, title TEXT NULL, mix TEXT NULL, label TEXT NULL, year INTEGER NULL, bpm REAL NULL,
  musical_key TEXT NULL, genre_code TEXT NULL, energy INTEGER NOT NULL DEFAULT 0,
  rating INTEGER NOT NULL DEFAULT 0 CHECK (rating BETWEEN 0 AND 5), liked INTEGER NOT NULL DEFAULT 0,
  original_album TEXT NULL, play_count INTEGER NOT NULL DEFAULT 0, last_played_at INTEGER NULL,
  tags_written_at INTEGER NULL, state TEXT NOT NULL DEFAULT 'ok', has_art INTEGER NOT NULL DEFAULT 0,
  peaks_ready INTEGER NOT NULL DEFAULT 0, rel_path TEXT NULL, album_artist TEXT NULL, track_no INTEGER NULL,
  disc_no INTEGER NULL, labels TEXT NOT NULL DEFAULT '', original_comment TEXT NULL,
  to_confirm INTEGER NOT NULL DEFAULT 0);
CREATE INDEX tracks_folder ON tracks(folder);
CREATE INDEX tracks_role_batch ON tracks(role, batch);
CREATE INDEX tracks_release ON tracks(role, folder, release_dir);
CREATE TABLE transfers (id TEXT PRIMARY KEY, track_id TEXT NOT NULL, from_path TEXT NOT NULL, to_path TEXT NOT NULL,
  mode TEXT NOT NULL, status TEXT NOT NULL, error TEXT NULL, undo_token TEXT NULL, created_dir TEXT NULL,
  created_at INTEGER NOT NULL, finished_at INTEGER NULL);
CREATE INDEX transfers_token ON transfers(undo_token);
CREATE TABLE tag_writes (id INTEGER PRIMARY KEY AUTOINCREMENT, track_id TEXT NOT NULL, requested_at INTEGER NOT NULL,
  written_at INTEGER NULL, error TEXT NULL);
CREATE TABLE jobs (id TEXT PRIMARY KEY, kind TEXT NOT NULL, status TEXT NOT NULL, progress REAL NOT NULL DEFAULT 0,
  detail_json TEXT NULL, created_at INTEGER NOT NULL, finished_at INTEGER NULL);
CREATE INDEX tracks_source ON tracks(source_path);
CREATE TABLE skipped_releases (folder TEXT NOT NULL, release_dir TEXT NOT NULL, skipped_at INTEGER NOT NULL,
  PRIMARY KEY (folder, release_dir));
CREATE TABLE discarded_files (path TEXT PRIMARY KEY, discarded_at INTEGER NOT NULL);
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
PRAGMA user_version = 11;
)sql");
}

// Names only columns that version 11 already had, so it works on an old table and on a current
// one. The path is built from the id, which keeps it unique as the table demands. The fixed mtime
// of 100 is what the migration test later looks for.
void add_old_track(db::Connection& c, const std::string& id, const char* code, const char* labels, const char* role,
                   int energy = 3) {
  auto st = c.prepare(
      "INSERT INTO tracks (id, path, size, mtime, format, folder, role, first_seen_at, genre_code, energy, labels) "
      "VALUES (?1, ?2, 1, 100, 'mp3', 'F', ?3, 1, ?4, ?5, ?6)");
  st.bind_all(id, "/music/" + id + ".mp3", role, code, energy, labels);
  st.run();
}

}  // namespace

TEST(DbSchema, NewFileInMissingFolderGetsTheWholeSchema) {
  morvel_test::TempDir dir;
  // Neither a nor b exists yet, so opening has to create the whole chain of folders before SQLite
  // can create the file.
  const auto path = (dir / "a" / "b" / "morvel.db").string();
  auto c = db::open(path);
  EXPECT_EQ(db::user_version(c), db::schema_version);
  EXPECT_EQ(text_of(c, "PRAGMA journal_mode"), "wal");
  // The sets must be equal, so a migration that adds or drops a table has to change this list too.
  // The indexes below are only looked up by name, so a further index does not fail the test.
  EXPECT_EQ(names(c, "table"), (std::set<std::string>{"tracks", "transfers", "tag_writes", "jobs", "skipped_releases",
                                                       "discarded_files", "meta", "owed_tag_writes",
                                                       "pending_deletes", "set_aside"}));
  const auto indexes = names(c, "index");
  for (const char* idx : {"tracks_folder", "tracks_role_batch", "tracks_release", "tracks_source", "transfers_token"}) {
    EXPECT_TRUE(indexes.contains(idx)) << idx;
  }
  const auto cols = columns(c, "tracks");
  // An ASSERT, because the lines after it index into the list and would read past its end if
  // columns were missing.
  ASSERT_EQ(cols.size(), 44u);
  EXPECT_EQ(cols.front(), "id");
  EXPECT_EQ(cols[30], "peaks_ready");
  EXPECT_EQ(cols.back(), "inode");
  // SQLite keeps this setting per connection and not in the file, so a 1 here shows that db::open
  // turns it on.
  auto fk = c.prepare("PRAGMA foreign_keys");
  ASSERT_TRUE(fk.step());
  EXPECT_EQ(fk.row().get<std::int64_t>(0), 1);
  // The schema is made without a flush a migration; the connection flushes every commit again after.
  auto sync = c.prepare("PRAGMA synchronous");
  ASSERT_TRUE(sync.step());
  // 2 is SQLite's FULL.
  EXPECT_EQ(sync.row().get<std::int64_t>(0), 2);
}

TEST(DbSchema, ReopeningACurrentFileChangesNothing) {
  morvel_test::TempDir dir;
  const auto path = (dir / "morvel.db").string();
  std::string schema_before;
  {
    auto c = db::open(path);
    // HPH.DRL is a code that migration 12 rewrites to HIP.DRL, so a second run of that migration
    // would show in this row.
    add_old_track(c, "t1", "HPH.DRL", "", "library");
    schema_before = text_of(c, "SELECT group_concat(sql, ';') FROM sqlite_master");
  }
  auto c = db::open(path);
  EXPECT_EQ(db::user_version(c), db::schema_version);
  EXPECT_EQ(text_of(c, "SELECT group_concat(sql, ';') FROM sqlite_master"), schema_before);
  // Migration 12's code moves do not run again.
  EXPECT_EQ(text_of(c, "SELECT genre_code FROM tracks"), "HPH.DRL");
}

TEST(DbSchema, NewerVersionOpensUntouched) {
  morvel_test::TempDir dir;
  const auto path = (dir / "morvel.db").string();
  {
    auto c = db::Connection::open_file(path);
    // One above the current version stands for a file from a later release. Its single table makes
    // it visible if opening adds anything of its own.
    c.exec(fmt::format("CREATE TABLE future (x TEXT); PRAGMA user_version = {};", db::schema_version + 1));
  }
  auto c = db::open(path);
  EXPECT_EQ(db::user_version(c), db::schema_version + 1);
  EXPECT_EQ(names(c, "table"), std::set<std::string>{"future"});
  EXPECT_TRUE(names(c, "index").empty());
}

TEST(DbSchema, Version11CodesMoveToTheCurrentStandard) {
  morvel_test::TempDir dir;
  const auto path = (dir / "morvel.db").string();
  {
    auto c = db::Connection::open_file(path);
    build_version_11(c);
    add_old_track(c, "hph", "HPH.DRL", "", "library");
    add_old_track(c, "top", "TOP", "", "inbox");
    add_old_track(c, "dnb", "DNB.HHP", "", "library");
    add_old_track(c, "dnb2", "DNB.HHP", "rap vocal", "library");
    add_old_track(c, "edt", "EDT.VOC", "edit", "library");
    add_old_track(c, "edt2", "EDT", "vocal", "inbox");
    add_old_track(c, "aca", "TLS.ACA", "vocal", "library");
    add_old_track(c, "hph2", "HPHX", "", "inbox");  // not HPH and not HPH.: stays
  }
  auto c = db::open(path);
  EXPECT_EQ(db::user_version(c), db::schema_version);
  struct Want {
    const char* id;
    const char* code;
    int energy;
    const char* labels;
  };
  // Energy follows the code: it stays 3 where a code remains and falls to 0 where the code is
  // dropped. A dropped code or suffix lives on as a label, added after the stored ones and not
  // repeated: EDT with "vocal" gives "vocal edit", while EDT.VOC with "edit" stays "edit".
  for (const Want& w : {Want{"hph", "HIP.DRL", 3, ""}, Want{"top", "POP", 3, ""}, Want{"dnb", "DNB", 3, "rap"},
                        Want{"dnb2", "DNB", 3, "rap vocal"}, Want{"edt", "<none>", 0, "edit"},
                        Want{"edt2", "<none>", 0, "vocal edit"}, Want{"aca", "<none>", 0, "vocal acapella"},
                        Want{"hph2", "HPHX", 3, ""}}) {
    auto st = c.prepare("SELECT genre_code, energy, labels FROM tracks WHERE id = ?1");
    st.bind(1, w.id);
    ASSERT_TRUE(st.step()) << w.id;
    const auto r = st.row();
    EXPECT_EQ(r.get<std::optional<std::string>>(0).value_or("<none>"), w.code) << w.id;
    EXPECT_EQ(r.get<std::int32_t>(1), w.energy) << w.id;
    EXPECT_EQ(r.get<std::string>(2), w.labels) << w.id;
  }
  // DISTINCT leaves a single value only if all rows of the role agree. The inbox rows top and edt2
  // had their codes changed as well and still keep 100, so the reset to -1 depends on the role,
  // not on the change alone.
  EXPECT_EQ(text_of(c, "SELECT group_concat(DISTINCT mtime) FROM tracks WHERE role = 'library'"), "-1");
  EXPECT_EQ(text_of(c, "SELECT group_concat(DISTINCT mtime) FROM tracks WHERE role = 'inbox'"), "100");
  const auto cols = columns(c, "tracks");
  // With 44 columns now, size() - 6 is position 38, the first one after the 38 of version 11.
  EXPECT_EQ(cols[cols.size() - 6], "foreign_tag");
  EXPECT_EQ(cols[cols.size() - 5], "revision");
  EXPECT_EQ(cols[cols.size() - 4], "file_tags");
  EXPECT_EQ(cols.back(), "inode");
  EXPECT_EQ(text_of(c, "SELECT group_concat(DISTINCT revision) FROM tracks"), "0") << "migrating changes no revision";
}

TEST(DbSchema, FailedMigrationRollsBackAndKeepsTheOnesBefore) {
  morvel_test::TempDir dir;
  const auto path = (dir / "morvel.db").string();
  {
    auto c = db::Connection::open_file(path);
    c.exec("PRAGMA user_version = 0; CREATE TABLE jobs (x TEXT);");  // migration 3 will collide with it
  }
  EXPECT_THROW(db::open(path), db::DbError);
  // Opened without migrating, so the version and tables seen are those the failed run left behind.
  auto c = db::Connection::open_file(path);
  EXPECT_EQ(db::user_version(c), 2);
  const auto tables = names(c, "table");
  EXPECT_TRUE(tables.contains("tracks"));
  EXPECT_FALSE(tables.contains("transfers")) << "migration 3's first statement must be rolled back";
  EXPECT_FALSE(names(c, "index").contains("transfers_token"));
  // Mended, the next open starts again with the failed migration.
  c.exec("DROP TABLE jobs");
  // Runs on the connection already open and goes on from version 2, so the tracks table made
  // earlier is not created again.
  db::init(c);
  EXPECT_EQ(db::user_version(c), db::schema_version);
}

TEST(DbSchema, OpenFailuresAreReported) {
  morvel_test::TempDir dir;
  dir.write("file", "x");
  // A parent that is a file cannot be created as a folder.
  EXPECT_THROW(db::open((dir / "file" / "morvel.db").string()), std::filesystem::filesystem_error);
  // A file that is not a database.
  const auto junk = dir.write("junk.db", std::string(4096, 'j'));
  // SQLite notices the wrong header only when it first reads the file, and that must surface as a
  // DbError from open, not at some later query.
  EXPECT_THROW(db::open(junk.string()), db::DbError);
  // A negative version is no schema of ours.
  {
    auto c = db::Connection::open_file((dir / "neg.db").string());
    c.exec("PRAGMA user_version = -3");
  }
  // The block above has closed its connection, so open finds the -3 in the file and must refuse it
  // rather than migrate from it.
  EXPECT_THROW(db::open((dir / "neg.db").string()), db::DbError);
}
