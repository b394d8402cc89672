#pragma once
// A file that went between a scan's listing and its read, for the scan and for the single-file read.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "morvel_core/db/sqlite.hpp"
#include "morvel_core/unique_fd.hpp"

namespace morvel_core::scanner::detail {

// Nothing the scanner would read is at the path any more: nothing there, or no regular file.
bool is_gone(const std::filesystem::path& path);

// The same look at many files in turn, files of one folder mostly one after another: the folder is
// opened by its path once, when the first of them comes, and each file is looked at in it with one
// `fstatat` (not a look-up of the whole path a file). The folder stays open until a file of another
// folder comes, so it is asked of the path as it is when its first file is looked at: open one
// where nobody moves files meanwhile (under the database's write lock, where a move is recorded).
class GoneLook {
 public:
  bool is_gone(const std::filesystem::path& path);

 private:
  std::string folder_;  // the open folder's path; empty before the first file (a folder never is)
  UniqueFd fd_;  // -1 while the folder couldn't be opened
};

// A row the file had becomes 'missing' (never a new row). Returns the rows newly marked.
std::int64_t record_gone(db::Connection& conn, std::string_view path);

}  // namespace morvel_core::scanner::detail
