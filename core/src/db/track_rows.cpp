// Single-row operations on tracks: reads by id and path, and the writes of a folder scan.

#include <fmt/format.h>

#include "morvel_core/db/track.hpp"
#include "morvel_core/ids.hpp"
#include "db/scanned_upsert.hpp"

namespace morvel_core::db {

namespace {

std::string join_labels(const std::vector<std::string>& labels) {
  std::string out;
  for (const auto& l : labels) {
    if (!out.empty()) out += ' ';
    out += l;
  }
  return out;
}

const std::string& get_track_sql() {
  static const std::string sql = fmt::format("SELECT {} FROM tracks WHERE id = ?1", track_columns);
  return sql;
}

// A scanned file's row, new. A path already stored is left to the update below, which never takes a
// track out of its pending delete: only the delete's own end or its undo does.
constexpr std::string_view insert_sql = R"sql(
INSERT INTO tracks (id, path, size, mtime, format, folder, role, batch, release_dir, first_seen_at,
  duration_ms, artist, title, mix, label, year, bpm, musical_key, original_album, state, rel_path,
  album_artist, track_no, disc_no, genre_code, energy, original_comment, labels, foreign_tag, file_tags,
  ctime, device, inode)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21,
  ?22, ?23, ?24, ?25, COALESCE(?26, 0), ?27, COALESCE(?28, ''), ?29, ?30, ?31, ?32, ?33)
ON CONFLICT(path) DO NOTHING
)sql";

// The stored row of the path (?2), with the same parameters. The row keeps its id, first sighting,
// keep data, rating, liked, play data, tag-write time and confirmation flag. A tag read from the
// file wins over the stored genre and energy; where the file says nothing, what the user set stays.
// While a tag write is owed for the row, the fields it writes (genre, energy, foreign tag, labels)
// stay as the user set them: the writer alone decides whether another program's change to them
// came later than the edit.
constexpr std::string_view update_sql = R"sql(
UPDATE OR FAIL tracks SET
  size = ?3,
  mtime = ?4,
  format = ?5,
  folder = ?6,
  role = ?7,
  batch = ?8,
  release_dir = ?9,
  duration_ms = ?11,
  artist = ?12,
  title = ?13,
  mix = ?14,
  label = ?15,
  year = ?16,
  bpm = ?17,
  musical_key = ?18,
  state = CASE WHEN state = 'pending_delete' THEN state ELSE ?20 END,
  rel_path = ?21,
  album_artist = ?22,
  track_no = ?23,
  disc_no = ?24,
  original_album = COALESCE(original_album, ?19),
  original_comment = COALESCE(original_comment, ?27),
  genre_code = CASE WHEN EXISTS (SELECT 1 FROM owed_tag_writes o WHERE o.track_id = tracks.id) THEN genre_code
    WHEN ?29 IS NOT NULL THEN NULL WHEN ?25 IS NOT NULL THEN ?25 ELSE genre_code END,
  energy = CASE WHEN EXISTS (SELECT 1 FROM owed_tag_writes o WHERE o.track_id = tracks.id) THEN energy
    WHEN ?26 IS NOT NULL THEN ?26 WHEN ?29 IS NOT NULL THEN 0 ELSE energy END,
  foreign_tag = CASE WHEN EXISTS (SELECT 1 FROM owed_tag_writes o WHERE o.track_id = tracks.id) THEN foreign_tag
    ELSE ?29 END,
  labels = CASE WHEN EXISTS (SELECT 1 FROM owed_tag_writes o WHERE o.track_id = tracks.id) THEN labels
    ELSE COALESCE(?28, labels) END,
  file_tags = ?30,
  ctime = ?31,
  device = ?32,
  inode = ?33
WHERE path = ?2
)sql";

// A file read again (its stamp moved, or couldn't vouch for it) is as its row says when everything
// the update above would take from the file is what the row holds (the tags the write owns compared
// as the file held them).
constexpr std::string_view same_fields = R"sql(
  format = ?5 AND duration_ms IS ?11 AND artist IS ?12 AND title IS ?13 AND mix IS ?14 AND label IS ?15
  AND year IS ?16 AND bpm IS ?17 AND musical_key IS ?18 AND (original_album IS NOT NULL OR ?19 IS NULL)
  AND album_artist IS ?22 AND track_no IS ?23 AND disc_no IS ?24
  AND (original_comment IS NOT NULL OR ?27 IS NULL) AND foreign_tag IS ?29 AND file_tags IS ?30
)sql";

// Such a file where its row says it lies, as long and in its row's state: only the stamp's columns
// that no document shows are written, so the row's revision stays.
const std::string& stamp_sql() {
  static const std::string sql = fmt::format(
      "UPDATE tracks SET mtime = ?4, ctime = ?31, device = ?32, inode = ?33 WHERE path = ?2 AND size = ?3 "
      "AND folder = ?6 AND role = ?7 AND batch IS ?8 AND release_dir IS ?9 AND rel_path IS ?21 "
      "AND (state = ?20 OR (state = 'pending_delete' AND ?20 = 'ok')) AND {}",
      same_fields);
  return sql;
}

// Such a file moved, or of another length, or found again: the stamp and the location are recorded
// (a 'missing' row is 'ok' again).
const std::string& refresh_sql() {
  static const std::string sql = fmt::format(
      "UPDATE tracks SET size = ?3, mtime = ?4, ctime = ?31, device = ?32, inode = ?33, folder = ?6, role = ?7, "
      "batch = ?8, release_dir = ?9, rel_path = ?21, state = CASE WHEN state = 'missing' THEN ?20 ELSE state END "
      "WHERE path = ?2 AND (state = ?20 OR (state IN ('missing', 'pending_delete') AND ?20 = 'ok')) AND {}",
      same_fields);
  return sql;
}

// What a stamp's columns after size and mtime hold.
struct StampRest {
  std::optional<std::int64_t> ctime, device, inode;
};

StampRest rest_of(const FileStamp& s) {
  const bool known = s.device != 0 || s.inode != 0;
  if (!known) return {};
  return {s.racy ? std::nullopt : std::optional(s.ctime), s.device, s.inode};
}

}  // namespace

std::optional<Track> get_track(Connection& conn, std::string_view id) {
  auto st = conn.prepare(get_track_sql());
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return Track::from_row(st.row());
}

std::optional<TrackDetail> track_detail(Connection& conn, std::string_view id) {
  auto track = get_track(conn, id);
  if (!track) return std::nullopt;
  auto st = conn.prepare(
      "SELECT source_path, tags_written_at, play_count, last_played_at, original_comment FROM tracks WHERE id = ?1");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  const Row r = st.row();
  TrackDetail d;
  d.path = track->path;
  d.source_path = r.get<std::optional<std::string>>(0);
  d.tags_written_at = r.get<std::optional<std::int64_t>>(1);
  d.play_count = r.get<std::uint32_t>(2);
  d.last_played_at = r.get<std::optional<std::int64_t>>(3);
  d.original_comment = r.get<std::optional<std::string>>(4);
  st.reset();
  d.tag_error = last_tag_error(conn, id);
  d.track = std::move(*track);
  return d;
}

std::optional<std::string> last_tag_error(Connection& conn, std::string_view id) {
  auto st = conn.prepare(
      "SELECT error FROM tag_writes WHERE track_id = ?1 AND (written_at IS NOT NULL OR error IS NOT NULL) "
      "ORDER BY id DESC LIMIT 1");
  st.bind(1, id);
  return st.step() ? st.row().get<std::optional<std::string>>(0) : std::nullopt;
}

void bind_stamp(Statement& st, int first, const FileStamp& s) {
  const auto rest = rest_of(s);
  st.bind(first, s.size);
  st.bind(first + 1, s.mtime);
  st.bind(first + 2, rest.ctime);
  st.bind(first + 3, rest.device);
  st.bind(first + 4, rest.inode);
}

std::optional<FileStamp> stamp_from(const Row& r, int first) {
  const auto size = r.get<std::optional<std::int64_t>>(first);
  const auto mtime = r.get<std::optional<std::int64_t>>(first + 1);
  if (!size || !mtime) return std::nullopt;
  const auto ctime = r.get<std::optional<std::int64_t>>(first + 2);
  return FileStamp{*size,
                   *mtime,
                   ctime.value_or(0),
                   r.get<std::optional<std::int64_t>>(first + 3).value_or(0),
                   r.get<std::optional<std::int64_t>>(first + 4).value_or(0),
                   !ctime};
}

std::optional<StoredStamp> file_stamp(Connection& conn, std::string_view path) {
  static const std::string sql = fmt::format("SELECT {}, state FROM tracks WHERE path = ?1", stamp_columns);
  auto st = conn.prepare(sql);
  st.bind(1, path);
  if (!st.step()) return std::nullopt;
  const Row r = st.row();
  return StoredStamp{stamp_from(r, 0).value_or(FileStamp{}), r.get<std::string>(5)};
}

std::int64_t touch_location(Connection& conn, const ScannedFile& f) {
  auto st = conn.prepare(
      "UPDATE tracks SET folder = ?2, role = ?3, batch = ?4, release_dir = ?5, rel_path = ?6, "
      "state = CASE WHEN state = 'missing' THEN 'ok' ELSE state END WHERE path = ?1");
  st.bind_all(f.path, f.folder, f.role, f.batch, f.release_dir, f.rel_path);
  return st.run();
}

// Neither statement keeps a statement journal (a copy of every page it changes, so that it can be
// undone alone, spilled to a temporary file once it outgrows a few pages): a scan would write each
// page it touches twice. An insert that only adds a row needs none. An update that fires a trigger
// (the row's revision) would keep one to undo the trigger's work on a failed constraint; OR FAIL
// drops it, and loses nothing here: the update changes one row, whose constraints are checked
// before it is written, and the trigger's own update can't fail one. An I/O error or a full disk
// without a statement journal rolls back the whole transaction.
ScannedUpsert::ScannedUpsert(Connection& conn)
    : insert_(conn.prepare(insert_sql)),
      update_(conn.prepare(update_sql)),
      stamp_(conn.prepare(stamp_sql())),
      refresh_(conn.prepare(refresh_sql())) {
  insert_.borrow_texts();
  update_.borrow_texts();
  stamp_.borrow_texts();
  refresh_.borrow_texts();
}

void ScannedUpsert::run(const ScannedFile& f, std::int64_t now) { write(f, now, false); }

Refreshed ScannedUpsert::refresh(const ScannedFile& f, std::int64_t now) { return write(f, now, true); }

Refreshed ScannedUpsert::write(const ScannedFile& f, std::int64_t now, bool refresh_only) {
  const std::string id = refresh_only ? std::string() : ids::new_id();
  std::optional<std::string> code;
  std::optional<std::int32_t> energy;
  if (f.album) {
    code = f.album->first;
    energy = f.album->second;
  }
  std::optional<std::string> labels;
  if (f.labels) labels = join_labels(*f.labels);
  const auto rest = rest_of(f.stamp);
  // Texts are bound without a copy: every one lives until the statement has run, and the next
  // file binds all of them again. A run that failed leaves the statement to be reset first.
  const auto run_on = [&](Statement& st) {
    st.reset();
    st.bind_all(id, f.path, f.stamp.size, f.stamp.mtime, f.format, f.folder, f.role, f.batch, f.release_dir, now,
                f.duration_ms, f.artist, f.title, f.mix, f.label, f.year, f.bpm, f.musical_key, f.original_album,
                f.state, f.rel_path, f.album_artist, f.track_no, f.disc_no, code, energy, f.original_comment, labels,
                f.foreign_tag, f.file_tags, rest.ctime, rest.device, rest.inode);
    return st.run();
  };
  if (refresh_only) {
    if (run_on(stamp_) > 0) return Refreshed::stamp;
    return run_on(refresh_) > 0 ? Refreshed::row : Refreshed::no;
  }
  if (run_on(insert_) == 0) run_on(update_);
  return Refreshed::row;
}

void take_file_tags(Connection& conn, std::string_view id, const ScannedFile& f) {
  std::optional<std::string> code;
  std::int64_t energy = 0;
  if (f.album) {
    code = f.album->first;
    energy = f.album->second;
  }
  conn.prepare("UPDATE tracks SET genre_code = ?2, energy = ?3, foreign_tag = ?4, labels = ?5 WHERE id = ?1")
      .bind_all(id, code, energy, f.foreign_tag, f.labels ? join_labels(*f.labels) : std::string())
      .run();
}

void upsert_scanned(Connection& conn, const ScannedFile& f, std::int64_t now) { ScannedUpsert(conn).run(f, now); }

std::int64_t mark_missing(Connection& conn, std::string_view folder, const std::vector<std::string>& paths) {
  return conn.transaction([&] {
    conn.exec("CREATE TEMP TABLE IF NOT EXISTS present(path TEXT PRIMARY KEY)");
    conn.exec("DELETE FROM present");
    {
      auto insert = conn.prepare("INSERT OR IGNORE INTO present(path) VALUES (?1)");
      for (const auto& p : paths) {
        insert.bind(1, p);
        insert.run();
        insert.reset();
      }
    }
    auto update = conn.prepare(
        "UPDATE tracks SET state = 'missing' WHERE folder = ?1 AND state != 'missing' "
        "AND path NOT IN (SELECT path FROM present)");
    update.bind(1, folder);
    return update.run();
  });
}

}  // namespace morvel_core::db
