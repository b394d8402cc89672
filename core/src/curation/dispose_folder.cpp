// Resolving a release folder for a discard, and moving it into the delete folder afterwards.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "curation/dispose_paths.hpp"
#include "curation/file_steps.hpp"
#include "morvel_core/curation/deletes.hpp"
#include "morvel_core/curation/names.hpp"
#include "morvel_core/text.hpp"
#include "trash/rename.hpp"

namespace morvel_core::curation {
namespace {

namespace fs = std::filesystem;
using detail::sys;

std::error_code last_error() { return {errno, std::system_category()}; }

// A regular file below the folder, by its path relative to it.
struct Entry {
  fs::path path;
  bool regular = false;
};

// Every entry below `dir`, parents before their contents, symbolic links not followed.
FileError walk(const fs::path& dir, std::vector<Entry>& out) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) break;
    out.push_back({it->path(), status.type() == fs::file_type::regular});
  }
  if (ec) return sys(ec);
  return std::nullopt;
}

// Moves every regular file below `from` to the same place below `to` through verified transfers,
// then removes the emptied folders, deepest first and `from` last. An entry that is not a regular
// file is not moved, so its folder stays and the call fails there: nothing is lost.
FileError move_file_by_file(transfer::Fs& fs, const fs::path& from, const fs::path& to) {
  std::vector<Entry> entries;
  if (auto err = walk(from, entries)) return err;
  for (const auto& e : entries) {
    if (!e.regular) continue;
    const auto rel = detail::rel_below(e.path, from);
    if (!rel) return fmt::format("{} isn't below {}", text::path_text(e.path), text::path_text(from));
    const auto dest = to / *rel;
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return sys(ec);
    if (auto error = transfer_whole(fs, e.path, dest, false); !error.empty()) return error;
  }
  entries.clear();
  if (auto err = walk(from, entries)) return err;
  std::reverse(entries.begin(), entries.end());
  for (const auto& e : entries)
    if (::rmdir(e.path.c_str()) != 0) return sys(last_error());
  if (::rmdir(from.c_str()) != 0) return sys(last_error());
  return std::nullopt;
}

}  // namespace

ReleaseFolder release_folder(const config::Config& config, std::string_view inbox, std::string_view release) {
  const config::Folder* folder = config.folder(inbox);
  if (folder == nullptr || folder->role != config::Role::inbox)
    return {{}, fmt::format("no inbox folder is named \"{}\"", inbox)};
  if (!is_folder_name(release)) return {{}, "only a release folder inside the inbox can be deleted"};
  const auto path = folder->path / fs::path(std::string(release));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return {{}, fmt::format("can't find the folder \"{}\": {}", release, sys(last_error()))};
  if (!S_ISDIR(st.st_mode)) return {{}, fmt::format("\"{}\" isn't a folder", release)};
  return {path, {}};
}

namespace {

// A release folder checked again right before it goes: where it really lies, and its Inbox folder.
struct CheckedRelease {
  fs::path resolved;
  const config::Folder* inbox = nullptr;
  FileError error;
};

CheckedRelease checked_release(const config::Config& config, const fs::path& folder) {
  // 1. The folder as it is now: a real folder (a link put in its place is refused), its parent
  // resolved. This resolved path is what goes.
  std::error_code ec;
  const auto resolved = detail::resolved_entry(folder, ec);
  if (!resolved) return {{}, nullptr, fmt::format("can't find the folder: {}", sys(ec))};
  struct stat st {};
  if (::lstat(resolved->c_str(), &st) != 0)
    return {{}, nullptr, fmt::format("can't find the folder: {}", sys(last_error()))};
  if (!S_ISDIR(st.st_mode))
    return {{}, nullptr, fmt::format("\"{}\" isn't a folder", text::path_text(resolved->filename()))};

  // 2. Its parent must be an Inbox folder.
  const auto parent = resolved->parent_path();
  for (const auto& f : detail::canonical_folders(config)) {
    if (f.folder->role != config::Role::inbox) continue;
    if (config::path_starts_with(parent, f.path) && config::path_starts_with(f.path, parent))
      return {*resolved, f.folder, std::nullopt};
  }
  return {{}, nullptr, std::string("the folder isn't directly inside an inbox folder")};
}

FileError move_checked_to_delete(const config::Config& config, const CheckedRelease& release, transfer::Fs& fs) {
  // 3, 4. The destination: a free name in "{delete folder}/{Inbox folder name}".
  if (!config.delete_.folder) return std::string("delete.folder isn't set");
  const auto dest_parent = *config.delete_.folder / release.inbox->name;
  std::error_code ec;
  fs::create_directories(dest_parent, ec);
  if (ec) return sys(ec);
  const auto dest = transfer::with_suffix(dest_parent, release.resolved.filename().native(), detail::exists_on_disk);

  // 5-7. One rename that never lands on an existing folder; file by file across file systems, or
  // where the file system can't rename without replacing.
  const auto rerr = trash::detail::rename_exclusive(release.resolved, dest);
  if (!rerr) return std::nullopt;
  if (rerr == std::errc::cross_device_link || trash::detail::no_replace_unsupported(rerr))
    return move_file_by_file(fs, release.resolved, dest);
  return sys(rerr);
}

}  // namespace

FileError move_folder_to_delete(const config::Config& config, const fs::path& folder, transfer::Fs& fs) {
  const auto release = checked_release(config, folder);
  if (release.error) return release.error;
  return move_checked_to_delete(config, release, fs);
}

FileError dispose_release_folder(const config::Config& config, const fs::path& folder, trash::Trash& trash,
                                 transfer::Fs& fs) {
  const auto release = checked_release(config, folder);
  if (release.error) return release.error;
  switch (config.delete_.mode) {
    case config::DeleteMode::folder:
      return move_checked_to_delete(config, release, fs);
    case config::DeleteMode::trash:
      try {
        trash.put(release.resolved);
      } catch (const trash::TrashError& e) {
        return std::string(e.what());
      }
      return std::nullopt;
    case config::DeleteMode::permanent: {
      std::error_code ec;
      fs::remove_all(release.resolved, ec);  // links inside are removed, never followed
      if (ec) return sys(ec);
      return std::nullopt;
    }
  }
  return std::string("unknown delete mode");
}

FileError dispose_release_folder(const config::Config& config, const fs::path& folder) {
  transfer::RealFs fs;
  const auto trash = trash::platform_trash();
  return dispose_release_folder(config, folder, *trash, fs);
}

FileError move_folder_to_delete(const config::Config& config, const fs::path& folder) {
  transfer::RealFs fs;
  return move_folder_to_delete(config, folder, fs);
}

}  // namespace morvel_core::curation
