#pragma once
// The system calls that make a file durable (open, write, flush, rename, unlink), in one place. The
// writers of files that must survive a crash (transfers, tag writes, the Trash, config.toml and
// taxonomy.toml) go through these, so that a test can record what they did and in which order:
// data flushed before a rename, the folder flushed after it, a source removed only once its copy is
// durable. Without a recorder each call is the system call and nothing more.

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "morvel_core/unique_fd.hpp"

namespace morvel_core::file_calls {

// open(2) with O_CLOEXEC added, retried on EINTR.
int open(const char* path, int flags, mode_t mode = 0);
// write(2), pwrite(2); a call that wrote nothing is not recorded.
ssize_t write(int fd, const void* buf, std::size_t size);
ssize_t pwrite(int fd, const void* buf, std::size_t size, off_t offset);
// Bytes copied inside the kernel, recorded as a write to `to`.
ssize_t copy_range(int from, off_t* from_offset, int to, off_t* to_offset, std::size_t size);
// fsync(2), retried on EINTR; on macOS the full flush to the drive (F_FULLFSYNC) where it is
// supported. fdatasync(2) likewise.
int fsync(int fd);
int fdatasync(int fd);
// rename(2); the variant that never replaces fails with EEXIST when `to` exists.
int rename(const char* from, const char* to);
int rename_no_replace(const char* from, const char* to);
int link(const char* from, const char* to);
int unlink(const char* path);
// fchmod(2) and fchown(2).
int fchmod(int fd, mode_t mode);
int fchown(int fd, uid_t owner, gid_t group);
int close(int fd);

// A descriptor closed through close() above, so that a recorder sees the close.
struct Close {
  int operator()(int fd) const noexcept { return close(fd); }
};
using UniqueFd = BasicUniqueFd<Close>;

// One recorded call. `path` is the file the call worked on (for a descriptor, the path it was
// opened by), `to` the second path of a rename or link.
struct Call {
  std::string op;  // "open", "write", "fsync", "fdatasync", "rename", "link", "unlink"
  std::string path;
  std::string to;
  int flags = 0;  // open's flags
  int result = 0;  // 0, or the errno of a failed call
};

// Records every call of every thread while it lives (one at a time). Tests only.
class Recorder {
 public:
  Recorder();
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // A write to a path that ends with `suffix` makes no progress: it returns 0, as a device that
  // takes nothing more might.
  void stall_writes_to(std::string suffix);
  bool stalls(int fd) const;

  // Makes `folder` (an absolute path) behave as if it were on a file system of its own: a rename
  // or link between it and anywhere else fails with EXDEV; with `read_only`, every change inside it
  // (unlink, rename, link, an open that writes or creates) fails with EROFS. Replaces the folder
  // set before; an empty folder sets none.
  void mount_apart(std::string folder, bool read_only);
  // The errno a call meets in the folder mounted apart; 0 when it goes through.
  int refusal(std::string_view op, const char* path, const char* to, int flags) const;

  // Every fchmod and fchown fails with `error` (0: none), as on a file system that keeps no
  // permissions (FAT through FUSE answers ENOSYS).
  void refuse_permissions(int error);
  int permissions_refusal() const;

  std::vector<Call> calls() const;
  void add(Call call);
  void opened(int fd, const std::string& path);
  void closed(int fd);
  std::string path_of(int fd) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::unordered_map<int, std::string> fds_;
  std::string stalled_suffix_;
  std::string apart_;
  bool apart_read_only_ = false;
  int permissions_error_ = 0;
};

}  // namespace morvel_core::file_calls
