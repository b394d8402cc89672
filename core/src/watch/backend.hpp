#pragma once
// The platform layer under the watchers: a source of file-system events on its own thread.
// Linux uses inotify (inotify_backend.cpp); another platform supplies its own make_backend.

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace morvel_core::watch::detail {

struct Event {
  bool access = false;                          // a file was only opened or read
  std::vector<std::filesystem::path> paths;     // what the event is about
};

using Handler = std::function<void(const Event&)>;

class Backend {
 public:
  virtual ~Backend() = default;
  // Adds a watch on a folder, before start(). A recursive watch covers every folder below it,
  // including folders made later. Throws WatchError.
  virtual void add(const std::filesystem::path& folder, bool recursive) = 0;
  // Starts delivering events to the handler on the backend's thread.
  virtual void start() = 0;
};

// The platform's backend. The destructor stops the thread and waits for it. Throws WatchError.
std::unique_ptr<Backend> make_backend(Handler handler);

}  // namespace morvel_core::watch::detail
