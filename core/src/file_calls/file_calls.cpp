// The durable-file system calls, each recorded when a test asks for it.

#include "morvel_core/file_calls.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>

namespace morvel_core::file_calls {
namespace {

// The active recorder, or null. It is set by the constructor and cleared by the destructor, and
// the pointer owns nothing: a recorder has to outlive the calls other threads have under way.
std::atomic<Recorder*> recorder{nullptr};

// Records the call when a recorder is active; errno is kept as the call left it.
void record(const char* op, int fd, const char* path, const char* to, int flags, int rc) {
  Recorder* r = recorder.load(std::memory_order_acquire);
  if (r == nullptr) return;
  const int saved = errno;
  // Without a path the name is looked up by descriptor. path_of takes and releases the mutex while
  // the argument is built, so add can lock it afterwards.
  r->add(Call{op, path != nullptr ? std::string(path) : r->path_of(fd), to != nullptr ? std::string(to) : std::string(),
              flags, rc < 0 ? saved : 0});
  errno = saved;
}

// Repeats a call that a signal interrupted. Other failures are returned at once, with errno
// untouched.
template <typename F>
auto retried(F&& f) {
  for (;;) {
    const auto rc = f();
    if (rc >= 0 || errno != EINTR) return rc;
  }
}

}  // namespace

Recorder::Recorder() {
  Recorder* none = nullptr;
  // The exchange succeeds only from null. A second recorder throws here, so its destructor doesn't
  // run and the first one stays registered.
  if (!recorder.compare_exchange_strong(none, this)) throw std::logic_error("a file call recorder is active already");
}

Recorder::~Recorder() { recorder.store(nullptr, std::memory_order_release); }

std::vector<Call> Recorder::calls() const {
  const std::lock_guard lock(mutex_);
  return calls_;
}

void Recorder::add(Call call) {
  const std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

void Recorder::opened(int fd, const std::string& path) {
  const std::lock_guard lock(mutex_);
  // Assigns rather than inserts: the system reuses descriptor numbers, and the newest open decides
  // the name.
  fds_[fd] = path;
}

void Recorder::closed(int fd) {
  const std::lock_guard lock(mutex_);
  fds_.erase(fd);
}

void Recorder::stall_writes_to(std::string suffix) {
  const std::lock_guard lock(mutex_);
  stalled_suffix_ = std::move(suffix);
}

bool Recorder::stalls(int fd) const {
  const std::lock_guard lock(mutex_);
  // An empty suffix switches stalling off. Without this test ends_with would be true for every
  // known descriptor.
  if (stalled_suffix_.empty()) return false;
  const auto it = fds_.find(fd);
  return it != fds_.end() && it->second.ends_with(stalled_suffix_);
}

void Recorder::mount_apart(std::string folder, bool read_only) {
  const std::lock_guard lock(mutex_);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // Stored without trailing slashes, because refusal() looks for the slash right after the folder:
  // with "/mnt/a/" stored, "/mnt/a/x" would have 'x' there and count as outside.
  apart_ = std::move(folder);
  apart_read_only_ = read_only;
}

// Returns the errno the call should fail with, or 0 to let it through. Paths are compared as text,
// so links and relative paths aren't resolved.
int Recorder::refusal(std::string_view op, const char* path, const char* to, int flags) const {
  const std::lock_guard lock(mutex_);
  if (apart_.empty()) return 0;
  const auto inside = [&](const char* p) {
    const std::string_view v = p != nullptr ? p : "";
    // With "/mnt/a" set apart, "/mnt/a" and "/mnt/a/x" are inside; "/mnt/ab" isn't, as 'b' follows
    // the prefix.
    return v.starts_with(apart_) && (v.size() == apart_.size() || v[apart_.size()] == '/');
  };
  const bool here = inside(path);
  if (op == "rename" || op == "link") {
    // Crossing the border is tested first, so a move into or out of a read-only folder gives
    // EXDEV, not EROFS.
    if (here != inside(to)) return EXDEV;
    return apart_read_only_ && here ? EROFS : 0;
  }
  // An open just for reading goes through even on the read-only side.
  if (op == "open") return apart_read_only_ && here && (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0 ? EROFS : 0;
  return apart_read_only_ && here ? EROFS : 0;  // unlink
}

void Recorder::refuse_permissions(int error) {
  const std::lock_guard lock(mutex_);
  // 0 lets permission changes through again.
  permissions_error_ = error;
}

int Recorder::permissions_refusal() const {
  const std::lock_guard lock(mutex_);
  return permissions_error_;
}

std::string Recorder::path_of(int fd) const {
  const std::lock_guard lock(mutex_);
  const auto it = fds_.find(fd);
  return it == fds_.end() ? "fd " + std::to_string(fd) : it->second;
}

namespace {

// The refusal a test has set for a call: -1 with errno set, after recording the call; 0 when the
// call goes through.
int refused(const char* op, const char* path, const char* to, int flags) {
  Recorder* r = recorder.load(std::memory_order_acquire);
  const int e = r != nullptr ? r->refusal(op, path, to, flags) : 0;
  if (e == 0) return 0;
  // Set before record(), which reads the call's error from errno and leaves it as it was for the
  // caller.
  errno = e;
  record(op, -1, path, to, flags, -1);
  return -1;
}

}  // namespace

int open(const char* path, int flags, mode_t mode) {
  if (refused("open", path, nullptr, flags) != 0) return -1;
  const int fd = retried([&] { return ::open(path, flags | O_CLOEXEC, mode); });
  // Registers the name so that later calls which have only the descriptor, such as write and
  // fsync, are recorded with their path. O_CLOEXEC is added for the system but isn't in the
  // recorded flags.
  if (Recorder* r = recorder.load(std::memory_order_acquire); r != nullptr && fd >= 0) r->opened(fd, path);
  record("open", -1, path, nullptr, flags, fd);
  return fd;
}

// A write a test has made stall: it writes nothing.
bool stalled(int fd) {
  Recorder* r = recorder.load(std::memory_order_acquire);
  return r != nullptr && r->stalls(fd);
}

ssize_t write(int fd, const void* buf, std::size_t size) {
  // Short counts and EINTR go back to the caller, which has to loop. A stalled write returns 0,
  // which the durable writer's loop reports as ENOSPC.
  const ssize_t n = stalled(fd) ? 0 : ::write(fd, buf, size);
  // Only success or failure is recorded: the byte count is replaced by 0, since it might not fit
  // an int. A write of nothing leaves no record.
  if (n != 0) record("write", fd, nullptr, nullptr, 0, static_cast<int>(n < 0 ? -1 : 0));
  return n;
}

ssize_t pwrite(int fd, const void* buf, std::size_t size, off_t offset) {
  const ssize_t n = stalled(fd) ? 0 : ::pwrite(fd, buf, size, offset);
  // Recorded under the same name as write, without the offset.
  if (n != 0) record("write", fd, nullptr, nullptr, 0, static_cast<int>(n < 0 ? -1 : 0));
  return n;
}

ssize_t copy_range(int from, off_t* from_offset, int to, off_t* to_offset, std::size_t size) {
#if defined(__linux__)
  // The system call wants loff_t pointers, so the offsets go through locals and are copied back,
  // advanced by what was copied.
  loff_t in = *from_offset;
  loff_t out = *to_offset;
  const ssize_t n = ::copy_file_range(from, &in, to, &out, size, 0);
  *from_offset = static_cast<off_t>(in);
  *to_offset = static_cast<off_t>(out);
#else
  (void)from, (void)from_offset, (void)to, (void)to_offset, (void)size;
  errno = ENOSYS;
  const ssize_t n = -1;
#endif
  // The copy counts as a write to the target. A result of 0, such as at the end of the source,
  // isn't recorded.
  if (n != 0) record("write", to, nullptr, nullptr, 0, static_cast<int>(n < 0 ? -1 : 0));
  return n;
}

namespace {

// A flush with the system call `sync`; on macOS the full flush to the drive where it is supported.
int flush(int fd, int (*sync)(int), const char* op) {
#if defined(__APPLE__)
  int rc = ::fcntl(fd, F_FULLFSYNC);
  // Whatever made the full flush fail, a plain fsync follows, and its result is the one recorded
  // and returned.
  if (rc != 0) rc = retried([&] { return ::fsync(fd); });
  (void)sync;
#else
  const int rc = retried([&] { return sync(fd); });
#endif
  record(op, fd, nullptr, nullptr, 0, rc);
  return rc;
}

}  // namespace

int fsync(int fd) { return flush(fd, ::fsync, "fsync"); }

int fdatasync(int fd) {
#if defined(__APPLE__)
  // flush() ignores the function passed on this platform; the name still tells the two calls apart
  // in the record.
  return flush(fd, ::fsync, "fdatasync");
#else
  return flush(fd, ::fdatasync, "fdatasync");
#endif
}

namespace {

// -1 with errno set when a test refuses permission changes; 0 when the call goes through.
int permissions_refused(const char* op, int fd) {
  Recorder* r = recorder.load(std::memory_order_acquire);
  const int e = r != nullptr ? r->permissions_refusal() : 0;
  if (e == 0) return 0;
  // As in refused(), errno has to be set before the call is recorded.
  errno = e;
  record(op, fd, nullptr, nullptr, 0, -1);
  return -1;
}

}  // namespace

int fchmod(int fd, mode_t mode) {
  // Only a refusal set by a test is recorded; a change passed on to the system leaves no record,
  // whatever its result.
  if (permissions_refused("fchmod", fd) != 0) return -1;
  return ::fchmod(fd, mode);
}

int fchown(int fd, uid_t owner, gid_t group) {
  if (permissions_refused("fchown", fd) != 0) return -1;
  return ::fchown(fd, owner, group);
}

int rename(const char* from, const char* to) {
  if (refused("rename", from, to, 0) != 0) return -1;
  const int rc = ::rename(from, to);
  record("rename", -1, from, to, 0, rc);
  return rc;
}

int rename_no_replace(const char* from, const char* to) {
  // Uses the plain rename's name, so the same refusal rules apply and the record doesn't tell the
  // two apart.
  if (refused("rename", from, to, 0) != 0) return -1;
#if defined(__APPLE__)
  const int rc = ::renamex_np(from, to, RENAME_EXCL);
#else
  // The check for an existing target and the move are one atomic step; an existing target gives
  // EEXIST.
  const int rc = ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
#endif
  record("rename", -1, from, to, 0, rc);
  return rc;
}

int link(const char* from, const char* to) {
  // A hard link can't cross file systems either, so refusal() treats it like a rename.
  if (refused("link", from, to, 0) != 0) return -1;
  const int rc = ::link(from, to);
  record("link", -1, from, to, 0, rc);
  return rc;
}

int unlink(const char* path) {
  if (refused("unlink", path, nullptr, 0) != 0) return -1;
  const int rc = ::unlink(path);
  record("unlink", -1, path, nullptr, 0, rc);
  return rc;
}

int close(int fd) {
  // The name is forgotten before the descriptor is released. Afterwards another thread's open
  // could get the same number, and erasing then would drop the new file's name.
  if (Recorder* r = recorder.load(std::memory_order_acquire); r != nullptr) r->closed(fd);
  return ::close(fd);
}

}  // namespace morvel_core::file_calls
