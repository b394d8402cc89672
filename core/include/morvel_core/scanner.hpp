#pragma once
// The folder scanner: brings the track database in line with one configured folder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvel_core/db/track.hpp"

namespace morvel_core::config {
class Config;
struct Folder;
}  // namespace morvel_core::config
namespace morvel_core::db {
class Connection;
}
namespace morvel_core::taxonomy {
class Taxonomy;
}

namespace morvel_core::scanner {

// The result of scanning one folder.
struct ScanReport {
  std::string folder;        // the folder's name
  bool exists = false;       // the folder's path is a directory
  std::uint32_t seen = 0;    // audio files found (right extension, not ignored, metadata readable)
  std::uint32_t probed = 0;  // files whose tags were read and whose row was inserted or updated
  std::uint32_t unreadable = 0;  // among the probed, files whose tags failed to read
  std::uint32_t settling = 0;    // audio files changed too recently to be read
  std::uint32_t partial = 0;     // ignored partial downloads such as "song.mp3.part"
  std::uint32_t ignored = 0;     // audio files the ignore patterns exclude, or whose names aren't UTF-8
  std::uint32_t missing = 0;     // rows newly marked missing
  // The paths of the rows the scan wrote, marked missing or found again (at most
  // max_named_changes; past that none, and changed_unnamed is set). Not in the JSON document.
  std::vector<std::string> changed;
  bool changed_unnamed = false;
  // Files read again and found as their rows said: only their stamps were recorded, and they are
  // neither probed nor named as changed. Not in the JSON document.
  std::uint32_t unchanged = 0;
  // The ids among them of tracks whose tag write is owed (the writer is asked at once).
  std::vector<std::string> owed_unchanged;

  // Reports are compared by what they count (their document), not by the rows they name.
  bool operator==(const ScanReport& o) const {
    return std::tie(folder, exists, seen, probed, unreadable, settling, partial, ignored, missing) ==
           std::tie(o.folder, o.exists, o.seen, o.probed, o.unreadable, o.settling, o.partial, o.ignored, o.missing);
  }
};

// A scan names at most this many changed rows.
inline constexpr std::size_t max_named_changes = 1000;

// {"folder", "exists", "seen", "probed", "unreadable", "settling", "partial", "ignored", "missing"}
void to_json(nlohmann::ordered_json& j, const ScanReport& r);

// What a scan can be given besides its folder: calls on the scanning thread with the paths of each
// group of files, so that a test can change the files between a scan's steps.
struct ScanOptions {
  using Paths = std::vector<std::filesystem::path>;
  // Listed files, just before their tags are read.
  std::function<void(const Paths&)> before_reads;
  // Files whose tags were read, just before their rows are written.
  std::function<void(const Paths&)> before_writes;
};

// Scans one folder into the database: new and changed files that have settled are read, unchanged
// ones are only recorded where they lie, rows of files that are gone become 'missing'. Album and
// Comment tags are interpreted with the taxonomy (may be null) in library folders. Throws
// db::DbError from the first database step that fails.
ScanReport scan_folder(db::Connection& conn, const config::Config& config, const taxonomy::Taxonomy* taxonomy,
                       const config::Folder& folder, std::chrono::system_clock::time_point now,
                       ScanOptions options = {});

// The same scan in parts, so that a caller can let other database work run between them: walk()
// once (the folder on disk, no database), then step() until it returns true, each step on the
// database (stored rows looked up for up to one chunk of files to read, their tags read and their
// rows written in one transaction; the last step marks missing files). A first scan that pauses
// the track indexes finishes in the step that paused them. Throws db::DbError from a step.
class FolderScanner {
 public:
  FolderScanner(const config::Config& config, const taxonomy::Taxonomy* taxonomy, const config::Folder& folder,
                std::chrono::system_clock::time_point now, ScanOptions options = {});
  ~FolderScanner();
  FolderScanner(FolderScanner&&) noexcept;
  FolderScanner& operator=(FolderScanner&&) noexcept;

  void walk();
  bool step(db::Connection& conn);
  const ScanReport& report() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One file of a configured folder read as a scan reads a new or changed file, outside a scan: its
// row as a scan would write it (an unreadable file's with state 'unreadable' and `error` set), or
// `gone` when no regular file is at the path (or it lies in no configured folder).
struct FileReading {
  db::ScannedFile file;
  bool gone = false;
  std::optional<std::string> error;
};

// Reads the file (no database). Never throws for the file's sake.
FileReading read_file(const config::Config& config, const taxonomy::Taxonomy* taxonomy,
                      const std::filesystem::path& path);

// Records what read_file found as a scan would: the row inserted or updated, or a row of a file
// that is gone marked 'missing'. Throws db::DbError.
void record_file(db::Connection& conn, const FileReading& reading, std::int64_t now);

// The release folder of a path relative to an Inbox folder: its first component when there are
// at least two; none for a file directly in the folder.
std::optional<std::string> release_of(const std::filesystem::path& rel_path);

// The innermost folder of a path relative to a library folder that is a batch name; none when
// there is none.
std::optional<std::string> batch_of(const std::filesystem::path& rel_path, std::string_view batch_format);

// True when `name` reads as a calendar date under the strftime-style `batch_format` and formatting
// that date again gives back exactly `name`. Never fails: anything else is false.
bool is_batch_name(std::string_view name, std::string_view batch_format);

}  // namespace morvel_core::scanner
