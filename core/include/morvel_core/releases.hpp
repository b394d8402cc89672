#pragma once
// Inbox releases: the Inbox tracks that still await a decision, grouped by (Inbox folder, release
// folder), summarised, searched and sorted; one release in full with its tracks in sub-folder
// groups; skipping a release and the counts the Inbox views need. Every database function takes
// the caller's open connection, throws db::DbError for SQLite's failures, and (but for skips)
// writes nothing.

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvel_core/db.hpp"
#include "morvel_core/json_text.hpp"
#include "morvel_core/releases/parse.hpp"

namespace morvel_core::releases {

// The one condition a track row meets while it awaits a decision (untriaged): an Inbox row whose
// file is present (neither missing nor pending deletion), that no library row names as its source
// (not kept), and whose path was not discarded. Release lists, counts and details all paste this
// text after "FROM tracks WHERE"; it does not look at skips. The kept test is a correlated
// NOT EXISTS so that each row costs one probe of the index of kept tracks' source paths, whatever
// the size of the library; the "+" keeps SQLite from walking all library rows through an index on
// role instead.
inline constexpr std::string_view untriaged_condition =
    "role = 'inbox' AND state NOT IN ('missing', 'pending_delete')\n"
    "AND NOT EXISTS (SELECT 1 FROM tracks AS kept WHERE kept.source_path = tracks.path AND +kept.role = 'library')\n"
    "AND path NOT IN (SELECT path FROM discarded_files)";

// The title of the release that gathers the loose files of an Inbox folder (key "").
inline constexpr std::string_view loose_files_title = "Loose files";

// One untriaged track row as the release queries need it.
struct Row {
  std::string folder;
  std::string release_dir;  // the release key; "" for loose files
  std::optional<std::string> artist;
  std::optional<std::string> album_artist;
  std::optional<std::string> original_album;
  std::optional<std::int32_t> year;
  std::string format;
  std::optional<std::int64_t> duration_ms;
  std::int64_t mtime = 0;
  bool unreadable = false;
  // fold() of artist, album artist, album, title, mix, label and the path inside the release
  // folder, the present ones joined by single spaces.
  std::string search_text;

  bool operator==(const Row&) const = default;
};

// The summary of one release.
struct Release {
  std::string folder;
  std::string key;  // release folder name; "" for the loose files of the folder
  std::optional<std::string> artist;
  std::string title;
  std::optional<std::int32_t> year;
  std::vector<std::string> tags;     // format tags of the folder name
  std::vector<std::string> formats;  // distinct file formats, ascending
  std::uint32_t track_count = 0;
  std::uint32_t unreadable = 0;
  std::int64_t duration_ms = 0;  // sum of the known durations
  std::int64_t added_at = 0;     // largest mtime
  std::optional<std::uint32_t> matches;  // tracks matching the search; none without matches
  bool skipped = false;

  bool operator==(const Release&) const = default;
};

// Tracks of one sub-folder of a release; name is none for the tracks outside any sub-folder of
// their own.
struct TrackGroup {
  std::optional<std::string> name;
  std::vector<db::Track> tracks;

  bool operator==(const TrackGroup&) const = default;
};

// One release in full.
struct ReleaseDetail {
  Release release;
  std::vector<TrackGroup> groups;
};

enum class ReleaseSort { newest = 0, name = 1, year = 2 };

void to_json(nlohmann::ordered_json& j, const Release& r);
// The same object as to_json gives, written straight into out.
void write_json(JsonText& out, const Release& r);
void to_json(nlohmann::ordered_json& j, const TrackGroup& g);
void to_json(nlohmann::ordered_json& j, const ReleaseDetail& d);

// The untriaged rows, filtered by folder and release key when given, and by skip state when given
// (true: only skipped releases, false: only the others).
std::vector<Row> load_rows(db::Connection& conn, std::optional<std::string_view> folder,
                           std::optional<std::string_view> key, std::optional<bool> skipped);

// Summarises the rows of one release (tags agreed by at least half of the rows, the folder name
// for the rest); matches none, skipped false.
Release summarize(std::string_view folder, std::string_view key,
                  std::span<const std::reference_wrapper<const Row>> rows);

// The releases of one folder or of all, skipped or not skipped, filtered by the search words
// (folded; each must occur in the release's key, artist and title, or in one track's text) and
// sorted; the loose files of a folder come after every other release.
std::vector<Release> list_releases(db::Connection& conn, std::optional<std::string_view> folder,
                                   std::optional<std::string_view> search, ReleaseSort sort, bool skipped);

// Orders a release's tracks into sub-folder groups: each track's rel_dir becomes its group name
// (its folder path below what all tracks share); tracks outside a sub-folder first, then groups in
// natural order; within a group by disc, track number (unnumbered last) and file name.
std::vector<TrackGroup> group_tracks(std::vector<db::Track> tracks);

// Compares texts with digit runs by their value and letters without case: "Track 2" < "track 10",
// "a01" == "a1", "9" < "a".
std::weak_ordering natural_cmp(std::string_view a, std::string_view b);

// Lower-cases the text and strips the accents of common Latin letters ("Çà Ñ" -> "ca n").
std::string fold(std::string_view text);

// The release with its tracks, or none when it has no untriaged track.
std::optional<ReleaseDetail> release_detail(db::Connection& conn, std::string_view folder, std::string_view key);

// Paths of the release's Inbox files in state ok (kept or discarded ones included), by relative
// path, at most limit of them.
std::vector<std::string> release_paths(db::Connection& conn, std::string_view folder, std::string_view key,
                                       std::uint32_t limit);

// Whether the release has an untriaged track (skipped or not).
bool release_exists(db::Connection& conn, std::string_view folder, std::string_view key);

bool is_skipped(db::Connection& conn, std::string_view folder, std::string_view key);
// Records the skip; a release skipped before keeps its first time.
void skip_release(db::Connection& conn, std::string_view folder, std::string_view key, std::int64_t time);
// Returns whether a skip was removed.
bool unskip_release(db::Connection& conn, std::string_view folder, std::string_view key);

// Skipped releases (of one folder, or of all) that still have an untriaged track.
std::uint32_t count_skipped(db::Connection& conn, std::optional<std::string_view> folder);

// Untriaged tracks of the folder outside skipped releases.
std::uint32_t untriaged_count(db::Connection& conn, std::string_view folder);

}  // namespace morvel_core::releases
