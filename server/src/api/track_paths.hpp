#pragma once
// What the media endpoints remember between requests, so that a track played again opens without
// a trip to the blocking pool: the configured folders' real paths, and the real path and format of
// each track opened recently.
//
// A remembered file holds only while the database has not been written since the row it came from
// was read (any write, by the database's write count), and it is opened only by calls that cannot
// wait: beneath its folder, with no link and no other mount on the way, every part of the path
// already in the kernel's caches, on a local disk's file system. Anything else (and every error)
// leaves the track to the pool's way, which answers as it always has.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/file_response.hpp"
#include "morvel_core/config.hpp"
#include "morvel_core/unique_fd.hpp"

namespace morvel::api {

// A configured folder's real path, and the folder itself held open for opening files beneath it
// (none where that might wait: a network or user-space file system, or no such call here).
struct FolderRoot {
  std::filesystem::path path;
  morvel_core::UniqueFd dir;
};
using FolderRoots = std::vector<FolderRoot>;

class TrackPaths {
 public:
  // The real paths of the configured folders that exist, resolved once for `config` (again for
  // another configuration); while a folder is missing, each call looks for it again. Blocking.
  std::shared_ptr<const FolderRoots> roots(const std::shared_ptr<const morvel_core::config::Config>& config);

  // Remembers that track `id` (format `format`) is the file at the real path `file`, inside one of
  // the folders, as read when the database's write count was `writes`.
  void remember(const std::string& id, const std::filesystem::path& file, std::string format, std::uint64_t writes);

  struct Known {
    std::shared_ptr<const FolderRoots> roots;
    std::size_t root = 0;              // the folder it lies in
    std::filesystem::path beneath;     // its path from there
    std::filesystem::path file;        // its real path
    std::string format;
  };
  // The remembered file of track `id`, when the database's write count is still the one it was
  // read under. Never waits.
  std::optional<Known> find(const std::string& id, std::uint64_t writes) const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const morvel_core::config::Config> config_;
  std::shared_ptr<const FolderRoots> roots_;
  bool all_found_ = false;
  struct Entry {
    std::size_t root;
    std::filesystem::path beneath;
    std::filesystem::path file;
    std::string format;
  };
  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t writes_ = 0;  // the write count the entries were read under
};

// A remembered track's file opened without waiting and checked as the pool's way checks it (a
// regular file whose real path is the remembered one, inside its folder); none when that can't be
// done at once, whatever the reason.
std::optional<http::OpenedFile> open_known(const TrackPaths::Known& known);

}  // namespace morvel::api
