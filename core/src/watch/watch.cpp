/*
 * Turns file-system events into a call per affected folder name, or a bare signal for one file.
 * Both entry points capture normalised paths in a handler, add their watches and only then start
 * the backend, whose thread runs the handler. The returned Watcher owns that backend, so delivery
 * lasts as long as it does.
 */
#include <system_error>
#include <utility>

#include "morvel_core/log.hpp"
#include "morvel_core/watch.hpp"
#include "watch/backend.hpp"

namespace morvel_core::watch {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view component = "morvel_core::watch";

// "/a/b/" and "/a/./b" both become "/a/b", so that prefixes compare component by component.
fs::path normal(const fs::path& p) {
  fs::path n = p.lexically_normal();
  // A trailing slash survives lexically_normal as an empty last component; "/" has no relative
  // part and stays whole.
  if (n.has_relative_path() && !n.has_filename()) n = n.parent_path();
  return n;
}

bool is_within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    // Whole components are compared, so "/a/bc" is not within "/a/b", while "/a/b" is within
    // itself.
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

}  // namespace

Watcher::Watcher(std::unique_ptr<detail::Backend> backend) : backend_(std::move(backend)) {}
Watcher::Watcher(Watcher&&) noexcept = default;
Watcher& Watcher::operator=(Watcher&&) noexcept = default;
Watcher::~Watcher() = default;

Watcher watch_folders(const std::vector<WatchedFolder>& folders, FolderSender send) {
  std::vector<WatchedFolder> list;
  for (const auto& f : folders) list.push_back({normal(f.path), f.name});
  auto backend = detail::make_backend([list, send = std::move(send)](const detail::Event& event) {
    if (event.access) return;
    for (const auto& folder : list) {
      for (const auto& path : event.paths) {
        if (is_within(path, folder.path)) {
          send(folder.name);
          // One event sends a folder's name at most once, however many of its paths match; an
          // outer folder in the list still gets its own send.
          break;
        }
      }
    }
  });
  for (const auto& folder : list) {
    std::error_code ec;
    if (!fs::is_directory(folder.path, ec)) {
      log::warn(component, "not watching: path doesn't exist", {{"folder", folder.name}});
      continue;
    }
    backend->add(folder.path, true);
  }
  backend->start();
  return Watcher(std::move(backend));
}

Watcher watch_file(const std::filesystem::path& file, SignalSender send) {
  const fs::path target = normal(file);
  // An absent name (a path such as "/") matches only event paths without a name.
  const fs::path name = target.filename();
  auto backend = detail::make_backend([name, send = std::move(send)](const detail::Event& event) {
    if (event.access) return;
    for (const auto& path : event.paths) {
      if (path.filename() == name) {
        send();
        return;
      }
    }
  });
  // Watching the parent, not the file, keeps the watch working when the file is deleted or
  // replaced by a rename.
  if (target.has_parent_path() && target.parent_path() != target) backend->add(target.parent_path(), false);
  backend->start();
  return Watcher(std::move(backend));
}

}  // namespace morvel_core::watch
