#include "api/track_paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

#if defined(__linux__)
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#endif

#include "api/track_file.hpp"

namespace morvel::api {

namespace fs = std::filesystem;

namespace {

// Remembered tracks at most; past it they are forgotten together and remembered again as played.
constexpr std::size_t k_most_remembered = 4096;

#if defined(__linux__) && defined(SYS_openat2)
constexpr bool k_can_open_cached = true;

// File systems on a local disk (or in memory), whose opens of a cached path don't wait on a
// network or on another process.
bool local_file_system(int dir) {
  struct statfs st {};
  if (::fstatfs(dir, &st) != 0) return false;
  switch (static_cast<unsigned long>(st.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case MSDOS_SUPER_MAGIC:
    case 0x2011BAB0:  // exFAT
    case 0x7366746E:  // NTFS
    case 0x2FC12FC1:  // ZFS
    case 0xCA451A4E:  // bcachefs
      return true;
    default:
      return false;
  }
}

morvel_core::UniqueFd folder_for_opening(const fs::path& path) {
  morvel_core::UniqueFd dir(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir && !local_file_system(dir.get())) dir.reset();
  return dir;
}

// The path the descriptor's file has now.
std::optional<fs::path> real_path_of(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return fs::path(std::string(buf, static_cast<std::size_t>(n)));
}
#else
constexpr bool k_can_open_cached = false;
morvel_core::UniqueFd folder_for_opening(const fs::path&) { return {}; }
#endif

bool same_paths(const FolderRoots& a, const FolderRoots& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].path != b[i].path) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<const FolderRoots> TrackPaths::roots(const std::shared_ptr<const morvel_core::config::Config>& config) {
  {
    const std::lock_guard lock(mutex_);
    if (config_ == config && all_found_) return roots_;
  }
  // Resolved without the lock: a request thread may take it meanwhile, and must not wait on a disk.
  auto found = std::make_shared<FolderRoots>();
  bool all = true;
  for (const auto& folder : config->folders) {
    auto root = canonical_or_none(folder.path);
    if (!root) {
      all = false;
      continue;
    }
    found->push_back(FolderRoot{*root, k_can_open_cached ? folder_for_opening(*root) : morvel_core::UniqueFd()});
  }
  const std::lock_guard lock(mutex_);
  if (config_ != config || !roots_ || !same_paths(*roots_, *found)) {
    config_ = config;
    roots_ = std::move(found);
    entries_.clear();  // they name folders by their place in the old list
  }
  all_found_ = all;
  return roots_;
}

void TrackPaths::remember(const std::string& id, const fs::path& file, std::string format, std::uint64_t writes) {
  const std::lock_guard lock(mutex_);
  if (!roots_ || writes < writes_) return;
  std::optional<std::size_t> root;
  for (std::size_t i = 0; i < roots_->size() && !root; ++i) {
    if ((*roots_)[i].dir && is_inside(file, (*roots_)[i].path)) root = i;
  }
  if (!root) return;
  if (writes > writes_ || entries_.size() >= k_most_remembered) {
    entries_.clear();
    writes_ = writes;
  }
  entries_.insert_or_assign(id, Entry{*root, file.lexically_relative((*roots_)[*root].path), file, std::move(format)});
}

std::optional<TrackPaths::Known> TrackPaths::find(const std::string& id, std::uint64_t writes) const {
  const std::lock_guard lock(mutex_);
  if (writes != writes_) return std::nullopt;
  const auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  const Entry& e = it->second;
  return Known{roots_, e.root, e.beneath, e.file, e.format};
}

std::optional<http::OpenedFile> open_known(const TrackPaths::Known& known) {
#if defined(__linux__) && defined(SYS_openat2)
  static std::atomic<bool> unsupported = false;
  if (unsupported.load(std::memory_order_relaxed) || known.beneath.empty()) return std::nullopt;
  const FolderRoot& root = (*known.roots)[known.root];
  open_how how{};
  // O_NONBLOCK: a FIFO put in the file's place doesn't hold the open (it is then refused as not
  // a regular file, as on the pool).
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  how.resolve = RESOLVE_CACHED | RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  const long fd = ::syscall(SYS_openat2, root.dir.get(), known.beneath.c_str(), &how, sizeof how);
  if (fd < 0) {
    // EAGAIN: the kernel would have to read the disk; ELOOP, EXDEV: a link or a mount on the way
    // (the file may have been swapped for a link); ENOENT: moved or gone.
    if (errno == ENOSYS || errno == EPERM) unsupported.store(true, std::memory_order_relaxed);
    return std::nullopt;
  }
  auto file = std::make_shared<http::OpenFile>(static_cast<int>(fd));
  // What was opened is where it was remembered, inside its configured folder, as the pool checks.
  const auto real = real_path_of(file->fd());
  if (!real || *real != known.file || !is_inside(*real, root.path)) return std::nullopt;
  return http::describe_open(std::move(file));
#else
  (void)known;
  return std::nullopt;
#endif
}

}  // namespace morvel::api
