#pragma once
// What a kept track's Album, Genre and Comment tags should say, the record of each tag write, and
// the library tracks still waiting to be tagged.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvel_core/config.hpp"
#include "morvel_core/db/sqlite.hpp"
#include "morvel_core/db/track.hpp"
#include "morvel_core/tagwrite/album_tags.hpp"
#include "morvel_core/taxonomy/taxonomy.hpp"

namespace morvel_core::curation {

// The Album and Genre tags of a track (comment always none): the taxonomy's Album tag for its
// genre and energy ("09 DNB.LIQ E4 Drum & Bass (Liquid)"); without a genre, its foreign tag or its
// first-seen Album text. The tag writer and the Rekordbox export both take the Album from here.
tagwrite::AlbumTags album_tags_for(const db::Track& track, const taxonomy::Taxonomy& tax, const config::Config& config);

// Whether the file's own Album tag stays as it is: a track without a genre that has a foreign
// tag, and every track with a genre for which no Album tag can be built (a code the taxonomy no
// longer knows, or a genre without a family), so that such a tag write never removes the Album.
bool keeps_album(const db::Track& track, const taxonomy::Taxonomy& tax);

// The new Comment: the track's label words followed by the file's other comment text (dropped
// when it is just the first-seen comment); none to leave the Comment as it is. `further_tags` are
// label tags (without "#") to take out of the current comment as well.
std::optional<std::string> comment_for(const db::Track& track, const taxonomy::Taxonomy& tax,
                                       const std::optional<std::string>& original_comment,
                                       const std::optional<std::string>& current_comment,
                                       const std::vector<std::string>& further_tags);

// Notes, before the file is touched, that the track's tags are about to be written: a tag_writes
// row with neither a written time nor an error. Until its outcome is recorded the file may hold
// the new tags or the old ones (a write cut off by a kill stays so), and an undo of the track's
// keep is refused. Returns the row's id. Throws db::DbError.
std::int64_t note_tag_write(db::Connection& conn, std::string_view id, std::int64_t now);

// Records one tag write attempt: on success with a stamp, the track's tags_written_at, stamp and
// file_tags (db::file_tags_text of the file as written), and the same for a write still owed for
// the track (a request that came during the write knew the file from before it); always one
// tag_writes row: the noted one (`noted`, from note_tag_write) gets the outcome, else a row is
// added; earlier writes of the track left without an outcome by a stop are closed with it.
// Throws db::DbError.
void record_tag_write(db::Connection& conn, std::string_view id, const std::optional<std::string>& error,
                      const std::optional<db::FileStamp>& stamp, std::int64_t now,
                      std::optional<std::int64_t> noted = std::nullopt,
                      const std::optional<std::string>& file_tags = std::nullopt);

// Records the file a tag write put in place whose outcome is still unsure (its folder's flush
// failed after the rename): the track's stamp and file_tags, and those of a write still owed for
// it, become the file's, so that a later look at the file finds a write of ours there, never
// another program's change. tags_written_at stays as it was. Throws db::DbError.
void record_placement(db::Connection& conn, std::string_view id, const db::FileStamp& stamp,
                      const std::optional<std::string>& file_tags);

// The outcome given to a noted tag write that a stop cut off, at the next start: from then on an
// open note is a write under way in this run, and only such a write keeps a scan off its file.
inline constexpr std::string_view cut_off_write_error = "cut off by a stop before its outcome was recorded";

// The tags a tag write owns as the track's file last held them to the database's knowledge
// (db::file_tags_text), none when not known. Throws db::DbError.
std::optional<std::string> file_tags_of(db::Connection& conn, std::string_view id);

// Whether a tag write of the track was noted and not recorded as written since its last write
// that was: one under way, or one cut off by a stop. Its file may hold that write.
bool has_cut_off_write(db::Connection& conn, std::string_view id);

// The paths of tracks whose noted tag writes were cut off by a kill (no outcome yet, or closed as
// cut off): where a temporary copy may be left.
std::vector<std::filesystem::path> unfinished_tag_writes(db::Connection& conn);

// The library tracks in state ok that still need tagging, of one batch when given ("" for the
// tracks outside any batch), newest batch first, then by relative path. Throws db::DbError.
std::vector<db::Track> tag_queue(db::Connection& conn, const std::optional<std::string>& batch);

}  // namespace morvel_core::curation
