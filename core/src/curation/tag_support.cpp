// The Album, Genre and Comment a kept track should carry, tag-write records and the tag queue.

#include "morvel_core/curation/tag_support.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <sqlite3.h>

#include "morvel_core/db/track.hpp"
#include "morvel_core/text.hpp"

namespace morvel_core::curation {

// A track without a genre code gets back its foreign tag or, failing that, its original album, and
// the genre stays unset.
tagwrite::AlbumTags album_tags_for(const db::Track& track, const taxonomy::Taxonomy& tax, const config::Config& config) {
  tagwrite::AlbumTags tags;
  if (!track.genre_code) {
    tags.album = track.foreign_tag ? track.foreign_tag : track.original_album;
    return tags;
  }
  tags.album = tax.album(*track.genre_code, track.energy);
  // A genre with no album for this energy falls back to the foreign tag alone; original_album
  // isn't used here.
  if (!tags.album) tags.album = track.foreign_tag;
  if (config.tags.write_genre_field) {
    if (const auto found = tax.resolve(*track.genre_code)) tags.genre = found->genre->name;
  }
  return tags;
}

// True when the album comes from the foreign tag rather than the taxonomy. Its conditions mirror
// the branches of album_tags_for, so the two have to change together.
bool keeps_album(const db::Track& track, const taxonomy::Taxonomy& tax) {
  if (!track.genre_code) return track.foreign_tag.has_value();
  return !tax.album(*track.genre_code, track.energy).has_value();
}

// Works out the new comment by taking known labels and further tags out of the current one and
// putting the track's labels in front of what remains. Returns nullopt when there is nothing to
// render and nothing was taken out; an empty string is a real result, given when removal leaves no
// text and there was no original comment.
std::optional<std::string> comment_for(const db::Track& track, const taxonomy::Taxonomy& tax,
                                       const std::optional<std::string>& original_comment,
                                       const std::optional<std::string>& current_comment,
                                       const std::vector<std::string>& further_tags) {
  const auto read = tax.read_labels(current_comment.value_or(""));
  std::size_t taken = read.labels.size();
  std::string rest;
  for (const auto word : text::split_whitespace(read.rest)) {
    // A lone '#' is ordinary text, hence the size check. With further_tags holding "set", the word
    // "#set" is dropped and counted, while "set" without the '#' stays.
    const bool further = word.size() > 1 && word.front() == '#' &&
                         std::find(further_tags.begin(), further_tags.end(), word.substr(1)) != further_tags.end();
    if (further) {
      ++taken;
      continue;
    }
    if (!rest.empty()) rest += ' ';
    rest += word;
  }
  const std::string rendering = tax.render_labels(track.labels);
  if (!rendering.empty()) {
    // Remaining text goes behind the labels only when it differs from the original comment. With
    // the original "promo", a remainder of "promo" gives the labels alone, and "promo 2" gives the
    // labels followed by "promo 2".
    if (!rest.empty() && rest != original_comment.value_or("")) return rendering + " " + rest;
    return rendering;
  }
  if (taken > 0) {
    if (!rest.empty()) return rest;
    return original_comment.value_or("");
  }
  return std::nullopt;
}

// Called before the file is written: the row has neither written_at nor error until
// record_tag_write closes it, which is how has_cut_off_write recognises a write that was
// interrupted.
std::int64_t note_tag_write(db::Connection& conn, std::string_view id, std::int64_t now) {
  auto st = conn.prepare("INSERT INTO tag_writes (track_id, requested_at) VALUES (?1, ?2) RETURNING id");
  st.bind_all(id, now);
  if (!st.step()) throw db::DbError(SQLITE_ERROR, "noting a tag write of " + std::string(id) + " returned no row");
  return st.row().get<std::int64_t>(0);
}

// Records the outcome of a write: an empty `error` means success, and `noted` is the id that
// note_tag_write returned, if there was one.
void record_tag_write(db::Connection& conn, std::string_view id, const std::optional<std::string>& error,
                      const std::optional<db::FileStamp>& stamp, std::int64_t now, std::optional<std::int64_t> noted,
                      const std::optional<std::string>& file_tags) {
  std::optional<std::int64_t> written;
  if (!error) written = now;
  conn.transaction([&] {
    // The track counts as tagged only after a success that came with a stamp; without a stamp just
    // the tag_writes row is closed.
    if (!error && stamp) {
      record_placement(conn, id, *stamp, file_tags);
      conn.prepare("UPDATE tracks SET tags_written_at = ?2 WHERE id = ?1").bind_all(id, now).run();
    }
    // An id belonging to another track updates nothing and so falls through to the insert below.
    // The statement after this one uses IS NOT because it also works with NULL: without a noted
    // id, all open writes of the track are closed.
    const bool finished_noted =
        noted && conn.prepare("UPDATE tag_writes SET written_at = ?3, error = ?4 WHERE id = ?1 AND track_id = ?2")
                         .bind_all(*noted, id, written, error)
                         .run() > 0;
    // Earlier writes of the track cut off by a stop end with this one.
    conn.prepare(
            "UPDATE tag_writes SET error = ?3 WHERE track_id = ?1 AND written_at IS NULL AND error IS NULL "
            "AND id IS NOT ?2")
        .bind_all(id, noted, cut_off_write_error)
        .run();
    // With no noted row to finish, the outcome gets a row of its own, with `now` as the request
    // time.
    if (!finished_noted) {
      conn.prepare("INSERT INTO tag_writes (track_id, requested_at, written_at, error) VALUES (?1, ?2, ?3, ?4)")
          .bind_all(id, now, written, error)
          .run();
    }
  });
}

// Stores the file's tags and stamp on the track and on a waiting owed row in one transaction, so
// that both describe the same file. A track with no owed row simply updates nothing there.
void record_placement(db::Connection& conn, std::string_view id, const db::FileStamp& stamp,
                      const std::optional<std::string>& file_tags) {
  conn.transaction([&] {
    auto track = conn.prepare(
        "UPDATE tracks SET file_tags = ?2, size = ?3, mtime = ?4, ctime = ?5, device = ?6, inode = ?7 WHERE id = ?1");
    track.bind_all(id, file_tags);
    // The stamp's values start at ?3, so the stamp columns in both statements must keep the order
    // in which bind_stamp binds them.
    db::bind_stamp(track, 3, stamp);
    track.run();
    // A request that came during the write knew the file from before it: the change is ours.
    auto owed = conn.prepare(
        "UPDATE owed_tag_writes SET file_tags = ?2, size = ?3, mtime = ?4, ctime = ?5, device = ?6, inode = ?7 "
        "WHERE track_id = ?1");
    owed.bind_all(id, file_tags);
    db::bind_stamp(owed, 3, stamp);
    owed.run();
  });
}

// Only writes newer than the last successful one count. With write 5 cut off and 6 written the
// answer is false; an open write 7 makes it true. A write that failed with some other error
// doesn't count, and begin_undo refuses when this is true.
bool has_cut_off_write(db::Connection& conn, std::string_view id) {
  auto st = conn.prepare(
      "SELECT EXISTS (SELECT 1 FROM tag_writes WHERE track_id = ?1 AND written_at IS NULL "
      "AND (error IS NULL OR error = ?2) AND id > COALESCE((SELECT max(id) FROM tag_writes WHERE track_id = ?1 "
      "AND written_at IS NOT NULL), 0))");
  st.bind_all(id, cut_off_write_error);
  return st.step() && st.row().get<std::int64_t>(0) != 0;
}

// A NULL column and an unknown track both give nullopt.
std::optional<std::string> file_tags_of(db::Connection& conn, std::string_view id) {
  auto st = conn.prepare("SELECT file_tags FROM tracks WHERE id = ?1");
  st.bind(1, id);
  return st.step() ? st.row().get<std::optional<std::string>>(0) : std::nullopt;
}

// DISTINCT gives a path once, however many writes of its track were cut off.
std::vector<std::filesystem::path> unfinished_tag_writes(db::Connection& conn) {
  auto st = conn.prepare(
      "SELECT DISTINCT k.path FROM tag_writes w JOIN tracks k ON k.id = w.track_id "
      "WHERE w.written_at IS NULL AND (w.error IS NULL OR w.error = ?1)");
  st.bind(1, cut_off_write_error);
  std::vector<std::filesystem::path> out;
  while (st.step()) out.emplace_back(st.row().get<std::string>(0));
  return out;
}

// Without a batch, NULL is bound and the whole queue comes back; an empty string picks the tracks
// that have no batch. Batches are sorted in descending order, with the tracks outside a batch
// last.
std::vector<db::Track> tag_queue(db::Connection& conn, const std::optional<std::string>& batch) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM tracks WHERE role = 'library' AND state = 'ok' AND {} AND (?1 IS NULL OR COALESCE(batch, '') = ?1) "
      "ORDER BY batch IS NULL, batch DESC, rel_path",
      db::track_columns, db::untagged_condition);
  auto st = conn.prepare(sql);
  st.bind(1, batch);
  return db::Track::all_from(st);
}

}  // namespace morvel_core::curation
