#pragma once
// File-system watchers: every configured folder with all its sub-folders, telling which folder
// changed; and one file, watched through its parent folder so that saves that rename a new file
// into place are seen. Neither collects or delays anything: the receivers do.
//
// Handlers run on the watcher's own thread; the senders given here must be safe to call from it
// and must not block. Dropping a Watcher stops it and joins its thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace morvel_core::watch {

// A watcher that cannot be created or a watch that cannot be added (for example when the
// system's limit of watches is reached; the message says which limit and how to raise it).
class WatchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One configured folder: its path and its name (the name is what goes on the scan queue).
struct WatchedFolder {
  std::filesystem::path path;
  std::string name;
};

// The sending end of the scan queue (folder names) and of a signal queue.
using FolderSender = std::function<void(const std::string& folder_name)>;
using SignalSender = std::function<void()>;

namespace detail {
class Backend;
}

class Watcher {
 public:
  explicit Watcher(std::unique_ptr<detail::Backend> backend);
  Watcher(Watcher&&) noexcept;
  Watcher& operator=(Watcher&&) noexcept;
  ~Watcher();

 private:
  std::unique_ptr<detail::Backend> backend_;
};

// Watches each folder that is a directory, recursively (sub-folders made later included), and
// sends a folder's name once for each event under it. A folder that does not exist is logged
// ("not watching: path doesn't exist") and left out. When the system drops events (its queue
// overflowed), every folder's name is sent. Throws WatchError.
Watcher watch_folders(const std::vector<WatchedFolder>& folders, FolderSender send);

// Watches the file's parent folder (not recursively) and sends a signal for each event that
// names the file. A path without a parent folder watches nothing. Throws WatchError.
Watcher watch_file(const std::filesystem::path& file, SignalSender send);

}  // namespace morvel_core::watch
