#pragma once
// Track rows and the documents built from them, and the single-row operations of the scan.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvel_core/db/file_stamp.hpp"
#include "morvel_core/db/sqlite.hpp"
#include "morvel_core/json_text.hpp"

namespace morvel_core::db {

// The columns every statement that reads whole tracks selects, in the order Track::from_row reads.
inline constexpr std::string_view track_columns =
    "id, path, size, format, folder, role, batch, release_dir, first_seen_at, duration_ms, artist, title, mix, "
    "label, year, bpm, musical_key, genre_code, energy, rating, liked, original_album, state, rel_path, track_no, "
    "disc_no, kept_at, labels, to_confirm, foreign_tag, revision";

// True for a track without a genre, without an energy, or whose genre awaits confirmation.
inline constexpr std::string_view untagged_condition = "(genre_code IS NULL OR energy = 0 OR to_confirm = 1)";

struct Track {
  std::string id;
  std::string file_name;
  std::int64_t size = 0;
  std::string format;
  std::string folder;
  std::string role;
  std::optional<std::string> batch;
  std::optional<std::string> release_dir;
  std::optional<std::string> rel_dir;
  std::optional<std::uint32_t> track_no;
  std::optional<std::uint32_t> disc_no;
  std::int64_t first_seen_at = 0;
  std::optional<std::int64_t> kept_at;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::string> artist;
  std::optional<std::string> title;
  std::optional<std::string> mix;
  std::optional<std::string> label;
  std::optional<std::int32_t> year;
  std::optional<double> bpm;
  std::optional<std::string> musical_key;
  std::optional<std::string> genre_code;
  std::int32_t energy = 0;
  std::int32_t rating = 0;
  bool liked = false;
  std::optional<std::string> original_album;
  std::string state;
  std::vector<std::string> labels;
  bool to_confirm = false;
  std::optional<std::string> foreign_code;
  // Grows with every change of the track's row, across restarts.
  std::int64_t revision = 0;
  // Not in the JSON document.
  std::string path;
  std::optional<std::string> foreign_tag;

  // Reads a row of track_columns. Throws DbError for the first column that cannot be read as its
  // member's type.
  static Track from_row(const Row& row);
  // Reads every row the statement has left, as from_row does.
  static std::vector<Track> all_from(Statement& st);

  bool operator==(const Track&) const = default;
};

struct TrackDetail {
  Track track;
  std::string path;
  std::optional<std::string> source_path;
  std::optional<std::int64_t> tags_written_at;
  std::uint32_t play_count = 0;
  std::optional<std::int64_t> last_played_at;
  std::optional<std::string> original_comment;
  // The error of the track's latest tag write: its file doesn't hold what the row says.
  std::optional<std::string> tag_error;
};

struct TrackPage {
  std::vector<Track> tracks;
  std::uint32_t total = 0;
};

struct Batch {
  std::optional<std::string> name;
  std::string folder;
  std::uint32_t total = 0;
  std::uint32_t untagged = 0;
  bool operator==(const Batch&) const = default;
};

struct CodeCount {
  std::optional<std::string> code;
  std::int32_t energy = 0;
  std::uint32_t count = 0;
  bool operator==(const CodeCount&) const = default;
};

struct FolderCounts {
  std::uint32_t tracks = 0;
  std::uint32_t unreadable = 0;
  std::uint32_t missing = 0;
  std::uint32_t untriaged = 0;
  bool operator==(const FolderCounts&) const = default;
};

// One audio file as the scanner hands it to upsert_scanned and touch_location.
struct ScannedFile {
  std::string path;
  FileStamp stamp;
  std::string format;
  std::string folder;
  std::string role;
  std::optional<std::string> batch;
  std::optional<std::string> release_dir;
  std::string rel_path;
  std::string state = "ok";
  std::optional<std::int64_t> duration_ms;
  std::optional<std::string> artist;
  std::optional<std::string> title;
  std::optional<std::string> mix;
  std::optional<std::string> label;
  std::optional<std::int32_t> year;
  std::optional<double> bpm;
  std::optional<std::string> musical_key;
  std::optional<std::string> album_artist;
  std::optional<std::uint32_t> track_no;
  std::optional<std::uint32_t> disc_no;
  std::optional<std::string> original_album;
  // The genre code and energy read from a known album tag.
  std::optional<std::pair<std::string, std::int32_t>> album;
  std::optional<std::string> foreign_tag;
  std::optional<std::string> original_comment;
  // The labels read from the file; when absent the stored labels stay.
  std::optional<std::vector<std::string>> labels;
  // The tags a tag write owns as the file holds them (file_tags_text), for a library file.
  std::optional<std::string> file_tags;
};

// The tags a tag write owns as a file holds them, as one text: its Album and its Comment's
// labels (in any order). Two readings of a file are the same to the writer when these are equal.
std::string file_tags_text(const std::optional<std::string>& album, std::vector<std::string> labels);

// The columns a stamp is kept in, in this order (tracks, owed_tag_writes): the change time of a racy
// stamp, and the device and inode of one recorded before they were, are NULL.
inline constexpr std::string_view stamp_columns = "size, mtime, ctime, device, inode";
// Binds the stamp's five columns to ?first and the four after it.
void bind_stamp(Statement& st, int first, const FileStamp& stamp);
// The stamp of the five columns from `first`; none when size or mtime is NULL.
std::optional<FileStamp> stamp_from(const Row& row, int first);

// The stamp a row holds of its file, and the row's state.
struct StoredStamp {
  FileStamp stamp;
  std::string state;
  bool operator==(const StoredStamp&) const = default;
};

// JSON documents; every member is written, absent optional values as null.
void to_json(nlohmann::ordered_json& j, const Track& t);
void to_json(nlohmann::ordered_json& j, const TrackDetail& d);
void to_json(nlohmann::ordered_json& j, const TrackPage& p);
// The same objects as to_json gives, written straight into out.
void write_json(JsonText& out, const Track& t);
void write_json(JsonText& out, const TrackPage& p);
void to_json(nlohmann::ordered_json& j, const Batch& b);
void to_json(nlohmann::ordered_json& j, const CodeCount& c);
void to_json(nlohmann::ordered_json& j, const FolderCounts& c);

// A document as JSON text; bytes that are not valid UTF-8 become U+FFFD.
std::string json_text(const nlohmann::ordered_json& j);

// The derived members of a Track, exposed for the modules that build tracks themselves.
std::string file_name_of(std::string_view path);
std::optional<std::string> rel_dir_of(const std::optional<std::string>& rel_path,
                                      const std::optional<std::string>& release_dir);
std::vector<std::string> split_labels(std::string_view labels);
// The genre code (with its style part) of a text shaped like an album tag, or none.
std::optional<std::string> album_tag_code(std::string_view text);

std::optional<Track> get_track(Connection& conn, std::string_view id);
std::optional<TrackDetail> track_detail(Connection& conn, std::string_view id);
// The error of the track's latest tag write with an outcome (TrackDetail::tag_error); none when it
// was written or never tried.
std::optional<std::string> last_tag_error(Connection& conn, std::string_view id);
std::optional<StoredStamp> file_stamp(Connection& conn, std::string_view path);
// Records that an unchanged file was seen again where the ScannedFile says it lies; a 'missing'
// row becomes 'ok'. Returns the number of rows changed (0 when there is no row for the path).
std::int64_t touch_location(Connection& conn, const ScannedFile& file);
// Sets the row's genre, energy, foreign tag and labels to what the file holds (none where it says
// none): another program's later change to the tags a write owns wins over the user's picks.
void take_file_tags(Connection& conn, std::string_view id, const ScannedFile& file);
// Inserts the file's row, or updates the row with the same path keeping its id, first sighting,
// keep data, rating, liked, play data, tag-write time and confirmation flag.
void upsert_scanned(Connection& conn, const ScannedFile& file, std::int64_t now);
// In one transaction: marks 'missing' every row of the folder, not yet missing, whose path is not
// among the given paths. Returns the number of rows changed.
std::int64_t mark_missing(Connection& conn, std::string_view folder, const std::vector<std::string>& paths);

}  // namespace morvel_core::db
