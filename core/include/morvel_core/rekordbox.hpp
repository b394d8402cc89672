#pragma once
// The Rekordbox collection file: the library's kept tracks and a playlist tree that mirrors our
// own views (batches, genres with their styles and energies, energies, labels, liked tracks, and
// the tracks whose tags changed since the user last ran Reload Tag), written as the XML document
// Rekordbox imports. The text is written by hand so that every byte is fixed: equal input gives
// equal bytes, and an unchanged library leaves the file (and its time) alone.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvel_core/config.hpp"
#include "morvel_core/db/sqlite.hpp"
#include "morvel_core/db/track.hpp"
#include "morvel_core/taxonomy/taxonomy.hpp"

namespace morvel_core::rekordbox {

// The program version written into the PRODUCT element.
inline constexpr std::string_view k_version = "0.1.1";

// A built document with its counts.
struct Export {
  std::string xml;
  std::uint32_t tracks = 0;     // TRACK elements
  std::uint32_t playlists = 0;  // playlist nodes of the tree
};

// One node of the playlist tree: a folder with children, or a playlist of TrackIDs.
struct Node {
  std::string name;
  bool is_folder = false;
  std::vector<Node> children;          // folders only
  std::vector<std::uint32_t> entries;  // playlists only

  static Node folder(std::string name, std::vector<Node> children = {});
  static Node playlist(std::string name, std::vector<std::uint32_t> entries = {});

  // Appends the node and everything below it, two spaces of indent per depth level.
  void write(std::string& out, int depth) const;
  // The playlists in the subtree: 1 for a playlist, the children's sum for a folder.
  std::uint32_t playlists() const;
};

// The text escaped for an attribute value between double quotes. Ill-formed UTF-8 becomes
// U+FFFD; control characters other than tab, line feed and carriage return, and U+FFFE and
// U+FFFF, which XML does not allow, are dropped.
std::string esc(std::string_view text);
void append_esc(std::string& out, std::string_view text);

// "file://localhost" and the path's bytes, every byte other than A-Z, a-z, 0-9 and "-._~/"
// written as %XX.
std::string location(std::string_view path);

// The document of the collection: the library tracks in state ok, newest batch first, tracks
// without a batch last, by path within a batch, numbered from 1 in that order (their TrackIDs).
// `needs_reload` fills the playlist "Needs Reload Tag" in its own order (tracks outside the
// collection are skipped). Reads the tracks one row at a time and files each into its playlists
// as it goes. Only reads; throws db::DbError. The caller holds the connection for the whole call.
// `stopped`, when given, is asked every few hundred tracks: when it says yes the build ends with
// Stopped (a server that is shutting down doesn't wait for a large export).
Export build(db::Connection& conn, const taxonomy::Taxonomy& tax, const config::Config& config,
             std::string_view version, const std::vector<db::Track>& needs_reload,
             const std::function<bool()>& stopped = {});

class Stopped : public std::runtime_error {
 public:
  Stopped() : std::runtime_error("the export was stopped: the server is shutting down") {}
};

// ---- The file ----

// "rekordbox.xml" -> "rekordbox.xml.morvel-tmp"; a path without an extension gets ".xml.morvel-tmp".
std::filesystem::path temporary_sibling(const std::filesystem::path& path);

// Puts `text` in place of the file at `path`: false, touching nothing, when the file already holds
// exactly this text; otherwise creates the missing folders, writes the temporary sibling, flushes
// it, renames it over the path and flushes the folder, and returns true. Writers of the same file
// (another process included) take turns. Throws durable_write::WriteError; the file is then left
// as it was and the temporary sibling is removed.
bool write(const std::filesystem::path& path, std::string_view text);

// The file's modification time in whole Unix seconds; none when it can't be read or lies before 1970.
std::optional<std::int64_t> written_at(const std::filesystem::path& path);

// ---- The reload mark and the tracks that need a Reload Tag ----

// When the user last told us they ran Reload Tag; none when never, or when the stored text is not
// a decimal 64-bit integer. Throws db::DbError.
std::optional<std::int64_t> reloaded_at(db::Connection& conn);
void set_reloaded_at(db::Connection& conn, std::int64_t unix_seconds);
// Library tracks in state ok whose tags we wrote after `since` (any written time without one),
// most recently written first. Throws db::DbError.
std::vector<db::Track> tags_changed_since(db::Connection& conn, std::optional<std::int64_t> since);

// ---- What the status endpoint reports ----

struct ExportStatus {
  std::string path;
  bool auto_export = false;
  std::optional<std::int64_t> written_at;
  std::uint32_t tracks = 0;
  std::uint32_t playlists = 0;
  std::vector<db::Track> needs_reload;
  std::optional<std::string> error;
};

void to_json(nlohmann::ordered_json& j, const ExportStatus& s);

}  // namespace morvel_core::rekordbox
