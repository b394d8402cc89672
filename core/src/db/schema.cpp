#include "morvel_core/db/schema.hpp"

#include "db/functions.hpp"
#include "morvel_core/db/unflushed.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <sqlite3.h>

namespace morvel_core::db {

namespace {

// Migration n takes user_version from n-1 to n. A file with a schema takes each as one batch in its
// own transaction; a new, empty file takes them all in one.
constexpr std::string_view migrations[schema_version] = {
    // 1: the tracks table with its first 31 columns.
    R"sql(
CREATE TABLE tracks (
  id TEXT PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  format TEXT NOT NULL,
  folder TEXT NOT NULL,
  role TEXT NOT NULL,
  batch TEXT NULL,
  release_dir TEXT NULL,
  first_seen_at INTEGER NOT NULL,
  kept_at INTEGER NULL,
  source_path TEXT NULL,
  duration_ms INTEGER NULL,
  artist TEXT NULL,
  title TEXT NULL,
  mix TEXT NULL,
  label TEXT NULL,
  year INTEGER NULL,
  bpm REAL NULL,
  musical_key TEXT NULL,
  genre_code TEXT NULL,
  energy INTEGER NOT NULL DEFAULT 0,
  rating INTEGER NOT NULL DEFAULT 0 CHECK (rating BETWEEN 0 AND 5),
  liked INTEGER NOT NULL DEFAULT 0,
  original_album TEXT NULL,
  play_count INTEGER NOT NULL DEFAULT 0,
  last_played_at INTEGER NULL,
  tags_written_at INTEGER NULL,
  state TEXT NOT NULL DEFAULT 'ok',
  has_art INTEGER NOT NULL DEFAULT 0,
  peaks_ready INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX tracks_folder ON tracks(folder);
CREATE INDEX tracks_role_batch ON tracks(role, batch);
)sql",
    // 2: relative paths, album artist, track and disc numbers; every file is read again.
    R"sql(
ALTER TABLE tracks ADD COLUMN rel_path TEXT NULL;
ALTER TABLE tracks ADD COLUMN album_artist TEXT NULL;
ALTER TABLE tracks ADD COLUMN track_no INTEGER NULL;
ALTER TABLE tracks ADD COLUMN disc_no INTEGER NULL;
UPDATE tracks SET mtime = -1;
CREATE INDEX tracks_release ON tracks(role, folder, release_dir);
)sql",
    // 3: transfers, tag writes and jobs.
    R"sql(
CREATE TABLE transfers (
  id TEXT PRIMARY KEY,
  track_id TEXT NOT NULL,
  from_path TEXT NOT NULL,
  to_path TEXT NOT NULL,
  mode TEXT NOT NULL,
  status TEXT NOT NULL,
  error TEXT NULL,
  undo_token TEXT NULL,
  created_dir TEXT NULL,
  created_at INTEGER NOT NULL,
  finished_at INTEGER NULL
);
CREATE INDEX transfers_token ON transfers(undo_token);
CREATE TABLE tag_writes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  track_id TEXT NOT NULL,
  requested_at INTEGER NOT NULL,
  written_at INTEGER NULL,
  error TEXT NULL
);
CREATE TABLE jobs (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  status TEXT NOT NULL,
  progress REAL NOT NULL DEFAULT 0,
  detail_json TEXT NULL,
  created_at INTEGER NOT NULL,
  finished_at INTEGER NULL
);
CREATE INDEX tracks_source ON tracks(source_path);
)sql",
    // 4: library files are read again and their original album recorded afresh.
    R"sql(
UPDATE tracks SET mtime = -1, original_album = NULL WHERE role = 'library';
)sql",
    // 5: skipped releases.
    R"sql(
CREATE TABLE skipped_releases (
  folder TEXT NOT NULL,
  release_dir TEXT NOT NULL,
  skipped_at INTEGER NOT NULL,
  PRIMARY KEY (folder, release_dir)
);
)sql",
    // 6: three tables of a retired feature (dropped again by 11).
    R"sql(
CREATE TABLE suggestions (
  track_id TEXT PRIMARY KEY,
  status TEXT NOT NULL,
  provider TEXT NULL,
  quality REAL NOT NULL DEFAULT 0,
  raw_json TEXT NOT NULL DEFAULT '[]',
  matched_json TEXT NULL,
  error TEXT NULL,
  fetched_at INTEGER NOT NULL
);
CREATE TABLE provider_cache (
  key TEXT PRIMARY KEY,
  json TEXT NOT NULL,
  fetched_at INTEGER NOT NULL
);
CREATE TABLE ignored_genres (
  provider TEXT NOT NULL,
  name TEXT NOT NULL,
  PRIMARY KEY (provider, name)
);
)sql",
    // 7: discarded files.
    R"sql(
CREATE TABLE discarded_files (
  path TEXT PRIMARY KEY,
  discarded_at INTEGER NOT NULL
);
)sql",
    // 8: labels and the original comment; every file is read again.
    R"sql(
ALTER TABLE tracks ADD COLUMN labels TEXT NOT NULL DEFAULT '';
ALTER TABLE tracks ADD COLUMN original_comment TEXT NULL;
UPDATE tracks SET mtime = -1;
)sql",
    // 9: a small key-value store.
    R"sql(
CREATE TABLE meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql",
    // 10: genres awaiting confirmation.
    R"sql(
ALTER TABLE tracks ADD COLUMN to_confirm INTEGER NOT NULL DEFAULT 0;
)sql",
    // 11: the retired feature's tables go.
    R"sql(
DROP TABLE IF EXISTS suggestions;
DROP TABLE IF EXISTS provider_cache;
DROP TABLE IF EXISTS ignored_genres;
)sql",
    // 12: foreign tags, and the move to the current standard's codes. The order matters: labels
    // are added while the old codes are still there to be matched.
    R"sql(
ALTER TABLE tracks ADD COLUMN foreign_tag TEXT NULL;
UPDATE tracks SET genre_code = 'HIP' || substr(genre_code, 4)
  WHERE genre_code = 'HPH' OR substr(genre_code, 1, 4) = 'HPH.';
UPDATE tracks SET genre_code = 'POP' || substr(genre_code, 4)
  WHERE genre_code = 'TOP' OR substr(genre_code, 1, 4) = 'TOP.';
UPDATE tracks SET labels = trim(labels || ' rap')
  WHERE genre_code LIKE '%.HHP' AND instr(' ' || labels || ' ', ' rap ') = 0;
UPDATE tracks SET genre_code = substr(genre_code, 1, length(genre_code) - 4)
  WHERE genre_code LIKE '%.HHP';
UPDATE tracks SET labels = trim(labels || ' edit')
  WHERE (genre_code = 'EDT' OR substr(genre_code, 1, 4) = 'EDT.') AND instr(' ' || labels || ' ', ' edit ') = 0;
UPDATE tracks SET labels = trim(labels || ' acapella')
  WHERE genre_code = 'TLS.ACA' AND instr(' ' || labels || ' ', ' acapella ') = 0;
UPDATE tracks SET genre_code = NULL, energy = 0
  WHERE genre_code = 'EDT' OR substr(genre_code, 1, 4) = 'EDT.' OR genre_code = 'TLS.ACA';
UPDATE tracks SET mtime = -1 WHERE role = 'library';
)sql",
    // 13: owed work: tag writes still to do and delete requests still to carry out or undo.
    R"sql(
CREATE TABLE owed_tag_writes (
  track_id TEXT PRIMARY KEY,
  version INTEGER NOT NULL DEFAULT 1,
  due_at INTEGER NOT NULL,
  undo_token TEXT NULL,
  job_id TEXT NULL,
  drop_labels TEXT NOT NULL DEFAULT '[]'
);
CREATE INDEX owed_tag_writes_token ON owed_tag_writes(undo_token);
CREATE INDEX owed_tag_writes_job ON owed_tag_writes(job_id);
CREATE TABLE pending_deletes (
  undo_token TEXT PRIMARY KEY,
  status TEXT NOT NULL,
  due_at INTEGER NOT NULL,
  mode TEXT NOT NULL,
  folder TEXT NULL,
  move_folder TEXT NULL,
  move_key TEXT NULL,
  move_path TEXT NULL,
  tracks TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
)sql",
    // 14: a revision on every track row that grows with each change of the row, so that a client
    // holding two documents of one track can tell the later. Recursive triggers are off, so the
    // trigger's own update doesn't fire it again; a statement that sets the revision itself is left
    // alone.
    R"sql(
ALTER TABLE tracks ADD COLUMN revision INTEGER NOT NULL DEFAULT 0;
CREATE TRIGGER tracks_revision AFTER UPDATE ON tracks
  WHEN NEW.revision = OLD.revision
  BEGIN
    UPDATE tracks SET revision = OLD.revision + 1 WHERE rowid = NEW.rowid;
  END;
)sql",
    // 15: owed rows that couldn't be read, set aside as they were (each column as an SQL literal
    // in `original`), so that the start tells of them once and takes up everything else.
    R"sql(
CREATE TABLE set_aside (
  source TEXT NOT NULL,
  row_key,
  problem TEXT NOT NULL,
  original TEXT NOT NULL,
  set_aside_at INTEGER NOT NULL
);
CREATE INDEX set_aside_key ON set_aside(source, row_key);
)sql",
    // 16: what the database knew of a file (size, mtime) when a tag write of it became owed, so that
    // the write can tell a file that changed since from one it wrote itself.
    R"sql(
ALTER TABLE owed_tag_writes ADD COLUMN size INTEGER NULL;
ALTER TABLE owed_tag_writes ADD COLUMN mtime INTEGER NULL;
)sql",
    // 17: the kept file's identity (device and inode) on each transfer, so that an undo moves back
    // only the file the keep put there, never another one found at its path.
    R"sql(
ALTER TABLE transfers ADD COLUMN kept_device INTEGER NULL;
ALTER TABLE transfers ADD COLUMN kept_inode INTEGER NULL;
)sql",
    // 18: the tags a tag write owns (Album and the Comment's labels) as the file last held them to
    // the database's knowledge, and when a write was last asked for and for what playing time (a
    // scan may read another recording at the path first): a file whose stamp moved is
    // judged by these fields, never by its stamp. Library files are read again once to learn them
    // (which changes no row's revision: the trigger is set aside meanwhile).
    R"sql(
ALTER TABLE tracks ADD COLUMN file_tags TEXT NULL;
ALTER TABLE owed_tag_writes ADD COLUMN file_tags TEXT NULL;
ALTER TABLE owed_tag_writes ADD COLUMN asked_at INTEGER NULL;
ALTER TABLE owed_tag_writes ADD COLUMN duration_ms INTEGER NULL;
CREATE INDEX tag_writes_track ON tag_writes(track_id);
DROP TRIGGER tracks_revision;
UPDATE tracks SET mtime = -1 WHERE role = 'library';
CREATE TRIGGER tracks_revision AFTER UPDATE ON tracks
  WHEN NEW.revision = OLD.revision
  BEGIN
    UPDATE tracks SET revision = OLD.revision + 1 WHERE rowid = NEW.rowid;
  END;
)sql",
    // 19: the rest of a file's stamp (change time, device and inode) beside its size and mtime, so
    // that an in-place change that keeps both is seen. Rows without them are read again once, and
    // take them quietly when nothing else changed.
    R"sql(
ALTER TABLE tracks ADD COLUMN ctime INTEGER NULL;
ALTER TABLE tracks ADD COLUMN device INTEGER NULL;
ALTER TABLE tracks ADD COLUMN inode INTEGER NULL;
ALTER TABLE owed_tag_writes ADD COLUMN ctime INTEGER NULL;
ALTER TABLE owed_tag_writes ADD COLUMN device INTEGER NULL;
ALTER TABLE owed_tag_writes ADD COLUMN inode INTEGER NULL;
)sql",
    // 20: a file read again and found as its row says takes its new stamp without growing the
    // row's revision (a chmod, a copy that kept the times, a rename of another link moved only its
    // change time): the trigger watches every column but mtime, ctime, device and inode, which no
    // document shows. A column added later must be added here too.
    R"sql(
DROP TRIGGER tracks_revision;
CREATE TRIGGER tracks_revision AFTER UPDATE OF id, path, size, format, folder, role, batch, release_dir,
  first_seen_at, kept_at, source_path, duration_ms, artist, title, mix, label, year, bpm, musical_key,
  genre_code, energy, rating, liked, original_album, play_count, last_played_at, tags_written_at, state,
  has_art, peaks_ready, rel_path, album_artist, track_no, disc_no, labels, original_comment, to_confirm,
  foreign_tag, file_tags ON tracks
  WHEN NEW.revision = OLD.revision
  BEGIN
    UPDATE tracks SET revision = OLD.revision + 1 WHERE rowid = NEW.rowid;
  END;
)sql",
};

// Every index of `tracks` besides the unique ones on id and path. The first four are the
// schema's own (made by migrations 1-3). The others serve the sort orders and filters of the track
// queries, the scan's path lookups, the release and batch lists, one release's rows by its key
// (loose files under ""), the test of whether an Inbox file was kept, and the tag queue; they are
// not part of a numbered migration (a version above ours must stay untouched), so they are made at
// every open of a current file. A large first write drops them all and builds them once at its
// end (see bulk.cpp); making them at open also mends a file left without them.
constexpr std::string_view track_index_names[] = {
    "tracks_folder",        "tracks_role_batch", "tracks_release",  "tracks_source",
    "tracks_by_first_seen", "tracks_by_artist",  "tracks_by_title", "tracks_by_batch",
    "tracks_by_added",      "tracks_role_state", "tracks_state",    "tracks_tags_written",
    "tracks_inbox_release", "tracks_kept_source",
};

constexpr std::string_view track_indexes = R"sql(
CREATE INDEX IF NOT EXISTS tracks_folder ON tracks(folder);
CREATE INDEX IF NOT EXISTS tracks_role_batch ON tracks(role, batch);
CREATE INDEX IF NOT EXISTS tracks_release ON tracks(role, folder, release_dir);
CREATE INDEX IF NOT EXISTS tracks_source ON tracks(source_path);
CREATE INDEX IF NOT EXISTS tracks_by_first_seen ON tracks(first_seen_at DESC, release_dir, path);
CREATE INDEX IF NOT EXISTS tracks_by_artist ON tracks(artist COLLATE NOCASE, title COLLATE NOCASE, state);
CREATE INDEX IF NOT EXISTS tracks_by_title ON tracks(title COLLATE NOCASE, artist COLLATE NOCASE, state);
CREATE INDEX IF NOT EXISTS tracks_by_batch ON tracks(batch DESC, artist COLLATE NOCASE, title COLLATE NOCASE, state);
CREATE INDEX IF NOT EXISTS tracks_by_added ON tracks(COALESCE(kept_at, first_seen_at) DESC, path);
CREATE INDEX IF NOT EXISTS tracks_role_state ON tracks(role, folder, batch, state, genre_code, energy, to_confirm);
CREATE INDEX IF NOT EXISTS tracks_state ON tracks(state);
CREATE INDEX IF NOT EXISTS tracks_tags_written ON tracks(tags_written_at);
CREATE INDEX IF NOT EXISTS tracks_inbox_release ON tracks(folder, COALESCE(release_dir, '')) WHERE role = 'inbox';
CREATE INDEX IF NOT EXISTS tracks_kept_source ON tracks(source_path, role) WHERE source_path IS NOT NULL;
)sql";

}  // namespace

int user_version(Connection& conn) {
  auto st = conn.prepare("PRAGMA user_version");
  if (!st.step()) return 0;
  return st.row().get<std::int32_t>(0);
}

namespace {

// What every connection needs, writer or reader: a page cache that holds the indexes of a large
// library (the default is 2 MiB), the file mapped into memory, and our SQL functions.
bool schema_is_empty(Connection& conn) {
  auto st = conn.prepare("SELECT 1 FROM sqlite_master LIMIT 1");
  return !st.step();
}

void set_up_connection(Connection& conn) {
  conn.exec("PRAGMA cache_size = -65536");
  conn.exec("PRAGMA mmap_size = 268435456");
  // A log that a burst of writes made large is cut back to this at the next write after it was
  // copied whole (the checkpointer cuts it back to nothing sooner when it can).
  conn.exec("PRAGMA journal_size_limit = 16777216");
  register_functions(conn);
}

}  // namespace

void init(Connection& conn) {
  // Pages of 16 KiB make the tree of every index shallower, which cuts the cost of inserting a
  // scanned row into all of them. Only a new, empty file takes it (the size of an existing file
  // changes only with a VACUUM, and not at all in WAL mode), so it is set before anything else.
  conn.exec("PRAGMA page_size = 16384");
  conn.exec("PRAGMA journal_mode = WAL");
  conn.exec("PRAGMA foreign_keys = ON");
  set_up_connection(conn);
  const int version = user_version(conn);
  if (version > schema_version) return;
  if (version < 0) {
    throw DbError(SQLITE_CORRUPT, fmt::format("the database has the schema version {}, which no release made", version));
  }
  if (version == 0 && schema_is_empty(conn)) {
    // A new, empty file takes its whole schema in one commit (a commit a migration cost a first
    // `morvel scan` a tenth of a second on a busy disk, and each one made SQLite read the schema
    // again).
    Transaction tx(conn);
    for (const auto migration : migrations) conn.exec(migration);
    conn.exec(fmt::format("PRAGMA user_version = {}", schema_version));
    build_track_indexes(conn);
    tx.commit();
    return;
  }
  // A file at version 0 that holds something else is migrated step by step, as an older one is,
  // so that a failing step keeps the ones before it; its steps aren't flushed one by one (a power
  // cut loses at most the last of them, which the next open makes again).
  std::optional<UnflushedCommits> unflushed;
  if (version == 0) unflushed.emplace(conn);
  for (int n = version + 1; n <= schema_version; ++n) {
    Transaction tx(conn);
    conn.exec(migrations[n - 1]);
    // n is one of our own migration numbers, never outside input.
    conn.exec(fmt::format("PRAGMA user_version = {}", n));
    tx.commit();
  }
  if (version < schema_version) {
    // New indexes in one commit: one flush to the disk, not one an index.
    conn.transaction([&] { build_track_indexes(conn); });
  } else {
    build_track_indexes(conn);
  }
}

void build_track_indexes(Connection& conn) {
  if (user_version(conn) != schema_version) return;
  conn.exec(track_indexes);
}

void drop_track_indexes(Connection& conn) {
  if (user_version(conn) != schema_version) return;
  for (const auto name : track_index_names) {
    // Fixed names of our own, never outside input.
    conn.exec(fmt::format("DROP INDEX IF EXISTS {}", name));
  }
}

Connection open(const std::string& path) {
  const bool plain_file = path != ":memory:" && !path.starts_with("file:");
  if (plain_file) {
    const auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent);
  }
  Connection conn = Connection::open_file(path);
  init(conn);
  return conn;
}

Connection open_reader(const std::string& path) {
  Connection conn = Connection::open_read_only(path);
  set_up_connection(conn);
  return conn;
}

}  // namespace morvel_core::db
