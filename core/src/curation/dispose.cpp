// Disposing of one file by delete.mode: into the delete folder, to the Trash, or removed.

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "curation/dispose_paths.hpp"
#include "curation/file_steps.hpp"
#include "morvel_core/curation/deletes.hpp"
#include "morvel_core/log.hpp"

namespace morvel_core::curation {
namespace {

namespace fs = std::filesystem;
using detail::sys;

// The path below the delete folder that keeps the file's place below its configured folder
// (TO_DELETE/Library/20261019/Track.mp3); the delete folder and the file's name when no folder
// holds the path, or when the rest of the path would step out with "." or "..".
fs::path delete_target(const config::Config& config, const fs::path& delete_folder, const fs::path& path) {
  const config::Folder* folder = config.folder_of(path);
  if (folder != nullptr) {
    if (const auto rel = detail::rel_below(path, folder->path)) return delete_folder / folder->name / *rel;
  }
  return delete_folder / path.filename();
}

// Moves a symbolic link itself (never what it points to) to `to`: a rename, or across file
// systems a new link with the same target followed by the removal of the old one.
FileError move_link(transfer::Fs& fs, const fs::path& from, const fs::path& to) {
  const auto ec = fs.rename(from, to);
  if (!ec) return std::nullopt;
  if (ec != std::errc::cross_device_link) return sys(ec);
  std::error_code rec;
  const auto target = fs::read_symlink(from, rec);
  if (rec) return sys(rec);
  fs::create_symlink(target, to, rec);
  if (rec) return sys(rec);
  if (::unlink(from.c_str()) != 0) {
    const std::error_code uec(errno, std::system_category());
    ::unlink(to.c_str());
    return sys(uec);
  }
  return std::nullopt;
}

FileError to_delete_folder(const config::Config& config, const config::DeleteConfig& del, const fs::path& path,
                           const fs::path& entry, bool is_link, transfer::Fs& fs) {
  if (!del.folder) return std::string("delete.folder isn't set");
  const auto target = delete_target(config, *del.folder, path);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return sys(ec);
  const auto to = transfer::with_suffix(target.parent_path(), target.filename().native(), detail::exists_on_disk);
  if (is_link) return move_link(fs, entry, to);
  if (auto error = transfer_whole(fs, entry, to, false); !error.empty()) return error;
  return std::nullopt;
}

}  // namespace

FileError dispose(const config::Config& config, const config::DeleteConfig& del, const fs::path& path,
                  trash::Trash& trash, transfer::Fs& fs) {
  // 1. The entry itself, where it really lies: its folder resolved, a final link not followed.
  std::error_code ec;
  const auto entry = detail::resolved_entry(path, ec);
  if (!entry) return fmt::format("can't find the file: {}", sys(ec));
  struct stat st {};
  if (::lstat(entry->c_str(), &st) != 0)
    return fmt::format("can't find the file: {}", sys({errno, std::system_category()}));

  // 2. It must lie inside a configured folder.
  const auto folders = detail::canonical_folders(config);
  const detail::CanonicalFolder* holder = detail::first_holding(folders, *entry);
  if (holder == nullptr) return std::string("the file isn't inside a configured folder");

  // 3. In copy mode Inbox files are never touched, whichever way the path names them.
  if (config.inbox.transfer == config::Transfer::copy) {
    const config::Folder* named = config.folder_of(path);
    const bool in_inbox = (named != nullptr && named->role == config::Role::inbox) ||
                          holder->folder->role == config::Role::inbox;
    if (in_inbox) return std::string("inbox files are left alone (transfer = \"copy\")");
  }

  // 4. By mode.
  switch (del.mode) {
    case config::DeleteMode::trash:
      try {
        trash.put(*entry);
      } catch (const trash::TrashError& e) {
        return std::string(e.what());
      }
      return std::nullopt;
    case config::DeleteMode::permanent:
      if (::unlink(entry->c_str()) != 0) return sys({errno, std::system_category()});
      return std::nullopt;
    case config::DeleteMode::folder:
      return to_delete_folder(config, del, path, *entry, S_ISLNK(st.st_mode), fs);
  }
  return std::string("unknown delete mode");
}

FileError dispose(const config::Config& config, const config::DeleteConfig& del, const fs::path& path) {
  transfer::RealFs fs;
  const auto trash = trash::platform_trash();
  return dispose(config, del, path, *trash, fs);
}

}  // namespace morvel_core::curation
