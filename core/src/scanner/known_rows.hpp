#pragma once
// The stored rows a scan compares its walked files with, read in one query and looked up in
// memory: a rescan of an unchanged folder asks the database once instead of once a file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "morvel_core/db/track.hpp"

namespace morvel_core::db {
class Connection;
}

namespace morvel_core::scanner::detail {

// The stamp and location of a stored row.
struct StoredRow {
  db::FileStamp stamp;
  std::string state, folder, role, rel_path;
  std::optional<std::string> batch, release_dir;

  bool same_location(const db::ScannedFile& f) const {
    return folder == f.folder && role == f.role && batch == f.batch && release_dir == f.release_dir &&
           rel_path == f.rel_path;
  }
};

// Every row of one folder and every row whose path lies under the folder's directory (a file that
// another folder's name had before), kept while nobody but the scan itself changes the database.
class KnownRows {
 public:
  KnownRows(std::string folder, const std::filesystem::path& dir);

  // At the start of a step: reads the rows again when the database changed since they were read,
  // or since the end of the last step in which only the scan wrote.
  void refresh(db::Connection& conn);
  // At the end of a step: the rows stay good when no other connection wrote during it. The scan's
  // own writes touch only rows of paths it has already looked up.
  void keep_after_own_writes(db::Connection& conn);

  // The row stored for a walked file's path (one lookup on the connection for a path outside the
  // directory, which the rows read may not hold).
  std::optional<StoredRow> find(db::Connection& conn, const std::string& path) const;
  // Paths of the folder's rows not yet 'missing' that are not among `seen`.
  std::vector<std::string> missing(const std::vector<std::string>& seen) const;

 private:
  void load(db::Connection& conn);

  std::string folder_;
  std::string prefix_;      // the directory's path with one trailing '/'
  std::string prefix_end_;  // the first text after every path that starts with prefix_
  std::unordered_map<std::string, StoredRow> rows_;
  std::optional<std::pair<std::int64_t, std::int64_t>> stamp_;  // when rows_ was good
  std::pair<std::int64_t, std::int64_t> step_start_{};
};

// In one transaction: marks 'missing' the folder's rows of these paths that aren't yet. Returns
// the number of rows changed.
std::int64_t mark_paths_missing(db::Connection& conn, const std::string& folder,
                                const std::vector<std::string>& paths);

}  // namespace morvel_core::scanner::detail
