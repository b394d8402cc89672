// The Linux watch backend on inotify. inotify watches single folders, so a recursive watch adds
// one watch per folder and adds more as folders appear. A queue overflow (events dropped by the
// kernel) is reported as a change of every watched root.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "morvel_core/os_error.hpp"
#include "morvel_core/log.hpp"
#include "morvel_core/text.hpp"
#include "morvel_core/unique_fd.hpp"
#include "morvel_core/watch.hpp"
#include "watch/backend.hpp"

namespace morvel_core::watch::detail {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view component = "morvel_core::watch";

// Writes are seen when the writer closes the file or renames it into place: IN_MODIFY would
// report every single write of a download in progress.
constexpr std::uint32_t mask = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                               IN_DELETE_SELF | IN_MOVE_SELF;

std::string os_error(int err) { return os_error_text(err); }

std::string proc_value(const char* file) {
  std::ifstream in(file);
  std::string v;
  in >> v;
  return v.empty() ? "?" : v;
}

std::string add_error(const fs::path& folder, int err) {
  const std::string where = "can't watch " + text::path_text(folder) + ": ";
  if (err == ENOSPC) {
    return where + "the system's limit of inotify watches is reached (fs.inotify.max_user_watches = " +
           proc_value("/proc/sys/fs/inotify/max_user_watches") +
           "); raise it, for example with `sysctl fs.inotify.max_user_watches=524288`";
  }
  return where + os_error(err);
}

class InotifyBackend final : public Backend {
 public:
  explicit InotifyBackend(Handler handler) : handler_(std::move(handler)) {
    if (inotify_.get() < 0) {
      const int err = errno;
      if (err == EMFILE) {
        throw WatchError("can't start a folder watcher: the system's limit of inotify instances is reached "
                         "(fs.inotify.max_user_instances = " +
                         proc_value("/proc/sys/fs/inotify/max_user_instances") + ")");
      }
      throw WatchError("can't start a folder watcher: " + os_error(err));
    }
    if (stop_.get() < 0) throw WatchError("can't start a folder watcher: " + os_error(errno));
  }

  ~InotifyBackend() override {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      while (::write(stop_.get(), &one, sizeof one) < 0 && errno == EINTR) {
      }
      thread_.join();
    }
  }

  void add(const fs::path& folder, bool recursive) override {
    roots_.push_back(folder);
    if (const int err = try_add(folder, recursive, true); err != 0) throw WatchError(add_error(folder, err));
    if (recursive) add_below(folder, true);
  }

  void start() override {
    thread_ = std::thread([this] { run(); });
  }

 private:
  // 0, or the error number of a watch that could not be added. `follow`: the folder may be a
  // symbolic link (configured folders may; folders found below them are not followed).
  int try_add(const fs::path& folder, bool recursive, bool follow) {
    const std::uint32_t flags = mask | IN_ONLYDIR | (follow ? 0 : IN_DONT_FOLLOW);
    const int wd = inotify_add_watch(inotify_.get(), folder.c_str(), flags);
    if (wd < 0) return errno;
    watches_[wd] = Watch{folder, recursive};
    return 0;
  }

  void warn_limit(const fs::path& folder) {
    if (limit_warned_) return;
    limit_warned_ = true;
    log::warn(component, "can't watch a new folder", {{"error", add_error(folder, ENOSPC)}});
  }

  // Watches every folder below `folder`. Folders that vanish or can't be read while we walk are
  // skipped; reaching the watch limit throws when `strict`, else it is logged once.
  void add_below(const fs::path& folder, bool strict) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code st;
      if (it->symlink_status(st).type() != fs::file_type::directory) continue;
      if (try_add(it->path(), true, false) == ENOSPC) {
        if (strict) throw WatchError(add_error(it->path(), ENOSPC));
        warn_limit(it->path());
        return;
      }
    }
  }

  void deliver(const Event& event) {
    try {
      handler_(event);
    } catch (...) {
      // A failing receiver must not stop the watcher.
    }
  }

  void handle(const inotify_event& e) {
    if (e.mask & IN_Q_OVERFLOW) {
      deliver(Event{false, roots_});
      return;
    }
    const auto it = watches_.find(e.wd);
    if (it == watches_.end()) return;
    if (e.mask & IN_IGNORED) {
      watches_.erase(it);
      return;
    }
    const Watch watch = it->second;
    fs::path path = watch.folder;
    if (e.len > 0 && e.name[0] != '\0') path /= e.name;
    if (watch.recursive && (e.mask & IN_ISDIR) && (e.mask & (IN_CREATE | IN_MOVED_TO))) {
      // Re-adding a moved-in folder's inodes gives back their old watch ids under new paths.
      const int err = try_add(path, true, false);
      if (err == ENOSPC) warn_limit(path);
      if (err == 0) add_below(path, false);
    }
    deliver(Event{false, {std::move(path)}});
  }

  void run() {
    // The kernel pads each event so that the next one is aligned for inotify_event.
    alignas(inotify_event) std::array<char, 64 * 1024> buf{};
    std::array<pollfd, 2> fds{{{inotify_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}}};
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const ssize_t n = ::read(inotify_.get(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return;
      }
      for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf.data() + off);
        handle(*e);
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

  struct Watch {
    fs::path folder;
    bool recursive;
  };

  Handler handler_;
  UniqueFd inotify_{inotify_init1(IN_NONBLOCK | IN_CLOEXEC)};
  UniqueFd stop_{eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
  std::vector<fs::path> roots_;
  std::unordered_map<int, Watch> watches_;
  bool limit_warned_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Backend> make_backend(Handler handler) { return std::make_unique<InotifyBackend>(std::move(handler)); }

}  // namespace morvel_core::watch::detail
