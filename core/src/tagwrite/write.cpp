// The write protocol: copy, tag the copy, flush, verify, check the original is unchanged, rename.

#include <fmt/format.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "morvel_core/file_calls.hpp"
#include "morvel_core/tagwrite.hpp"
#include "morvel_core/transfer.hpp"
#include "tagwrite/containers.hpp"
#include "tagwrite/copy.hpp"
#include "tags/fd_stream.hpp"
#include "transfer/fd.hpp"

namespace morvel_core::tagwrite {
namespace {

namespace fs = std::filesystem;
using transfer::detail::Fd;
using transfer::detail::last_error;
using transfer::detail::open_file;
using transfer::detail::shown;

// The temporary copy, removed when the write does not complete (a failed removal is ignored).
class TempCopy {
 public:
  explicit TempCopy(fs::path path) : path_(std::move(path)) {}
  TempCopy(const TempCopy&) = delete;
  TempCopy& operator=(const TempCopy&) = delete;
  ~TempCopy() {
    if (owned_) ::unlink(path_.c_str());
  }
  const fs::path& path() const { return path_; }
  // After the rename the path names the tagged file: it stays.
  void release() { owned_ = false; }

 private:
  fs::path path_;
  bool owned_ = true;
};

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

#if defined(__APPLE__)
const struct timespec& mtime_of(const struct stat& st) { return st.st_mtimespec; }
const struct timespec& ctime_of(const struct stat& st) { return st.st_ctimespec; }
#else
const struct timespec& mtime_of(const struct stat& st) { return st.st_mtim; }
const struct timespec& ctime_of(const struct stat& st) { return st.st_ctim; }
#endif

// The same file, with the same size and times, as when it was copied.
bool unchanged(const struct stat& before, const struct stat& now) {
  return before.st_dev == now.st_dev && before.st_ino == now.st_ino && before.st_size == now.st_size &&
         same_time(mtime_of(before), mtime_of(now)) && same_time(ctime_of(before), ctime_of(now)) &&
         S_ISREG(now.st_mode);
}

// A step of the write that failed: the error names the step and the file.
TagWriteError failed(const std::string& step, std::error_code ec) {
  return TagWriteError::io(ec, fmt::format("couldn't {}: {}", step, transfer::system_error_text(ec)));
}

// A file system that keeps no permissions (FAT through FUSE) has none to give the copy.
bool no_permissions_here(int error) { return error == ENOSYS || error == EPERM || error == ENOTSUP || error == EOPNOTSUPP; }

TagWriteError changed(const fs::path& path) {
  return TagWriteError::io(std::make_error_code(std::errc::resource_unavailable_try_again),
                           fmt::format("{} changed while its tags were being written; it was left as it is",
                                       shown(path)));
}

// One mutex per file being written, shared by the writers of that path in this process (the
// entry goes when its last writer does).
std::shared_ptr<std::mutex> writers_of(const fs::path& path) {
  static std::mutex table_mutex;
  static std::map<std::string, std::weak_ptr<std::mutex>> table;
  std::error_code ec;
  fs::path key = fs::absolute(path, ec);
  if (ec) key = path;
  const std::lock_guard lock(table_mutex);
  if (table.size() > 256) std::erase_if(table, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = table[key.lexically_normal().native()];
  auto mutex = slot.lock();
  if (!mutex) {
    mutex = std::make_shared<std::mutex>();
    slot = mutex;
  }
  return mutex;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Opens the file the path names, never a symbolic link's target, and only a regular file.
Fd open_original(const fs::path& path, struct stat& st) {
  std::error_code ec;
  // O_NONBLOCK: a FIFO put in the file's place must not hang the writer.
  Fd fd = open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, ec);
  if (ec == std::errc::too_many_symbolic_link_levels) {
    throw TagWriteError::io(ec, fmt::format("{} is a symbolic link; tags are only written into the file itself",
                                            shown(path)));
  }
  if (ec) throw failed(fmt::format("open {}", shown(path)), ec);
  if (::fstat(fd.get(), &st) != 0) throw failed(fmt::format("look at {}", shown(path)), last_error());
  if (!S_ISREG(st.st_mode)) {
    throw TagWriteError::io(std::make_error_code(std::errc::invalid_argument),
                            fmt::format("{} is not a regular file", shown(path)));
  }
  return fd;
}

// Opens the original and holds its lock (flock): a tag write in another process waits for this
// one. A writer that waited finds a new file at the path once the one before it is done, and locks
// that one instead.
Fd open_and_lock_original(const fs::path& path, struct stat& st) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    Fd fd = open_original(path, st);
    int rc;
    do {
      rc = ::flock(fd.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) throw failed(fmt::format("lock {}", shown(path)), last_error());
    struct stat now {};
    if (::fstat(fd.get(), &st) != 0) throw failed(fmt::format("look at {}", shown(path)), last_error());
    if (::lstat(path.c_str(), &now) == 0 && same_file(now, st)) return fd;
  }
  throw changed(path);
}

// Why the file as opened is not to be written, against what the caller recorded of it. A recorded
// stamp that can't vouch for the file (the caller's own reading, or the writer's own write, just
// made) still tells a changed file.
Found standing(const struct stat& st, std::int64_t granularity, const std::optional<db::FileStamp>& recorded) {
  if (recorded && db::compare(*recorded, db::stamp_of(st), granularity) == db::StampMatch::changed) {
    return Found::changed;
  }
  if ((st.st_mode & S_IWUSR) == 0) return Found::read_only;
  return Found::as_recorded;
}

// A file somebody may be writing still: not the one recorded (a stamp recorded is one the writer,
// a keep or a scan of a settled file took), and changed within the settle time.
bool settling(const struct stat& st, std::int64_t granularity, const std::optional<db::FileStamp>& recorded,
              std::uint64_t settle_seconds) {
  if (settle_seconds == 0) return false;
  const auto stamp = db::stamp_of(st);
  if (recorded && db::compare(*recorded, stamp, granularity) != db::StampMatch::changed) return false;
  return db::still_settling(stamp, db::stamp_clock(), settle_seconds);
}

// The folder to flush after the rename.
fs::path folder_of(const fs::path& path) {
  const auto parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

Found examine(const fs::path& path, const std::optional<db::FileStamp>& recorded, std::uint64_t settle_seconds) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? Found::gone : Found::as_recorded;
  if (S_ISLNK(st.st_mode)) return Found::link;
  if (!S_ISREG(st.st_mode)) return Found::not_a_file;
  const auto granularity = db::time_granularity(path);
  if (settling(st, granularity, recorded, settle_seconds)) return Found::settling;
  return standing(st, granularity, recorded);
}

bool holds_tags(std::string_view format) { return container_of(format).has_value(); }

std::optional<Placed> placed_at(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return Placed{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Placed write(const fs::path& path, const AlbumTags& tags, bool verify, const std::optional<db::FileStamp>& recorded,
             const WriteHooks& hooks, std::uint64_t settle_seconds) {
  const std::string fmt = format_of(path);
  // One write of a file at a time: within this process by path, across processes by the lock on
  // the original. Only under both is the temporary name ours to clear.
  const auto writers = writers_of(path);
  const std::lock_guard one_writer(*writers);
  // From here on every failure removes the temporary path, also a copy that an interrupted earlier
  // write left there (never the only copy of anything: the rename that ends a write is atomic).
  TempCopy temp(transfer::temp_path_for(path));
  struct stat before {};
  const Fd original = open_and_lock_original(path, before);
  // Never a file somebody may be writing still (what is copied now may be half of it), nor one its
  // owner keeps from writing (a rename would replace it all the same), nor one somebody else wrote
  // since the caller read it.
  const auto granularity = db::time_granularity(original.get());
  if (settling(before, granularity, recorded, settle_seconds)) throw TagWriteError::refused(Found::settling, path);
  if (const Found why = standing(before, granularity, recorded); why != Found::as_recorded) {
    throw TagWriteError::refused(why, path);
  }
  file_calls::unlink(temp.path().c_str());
  std::error_code ec;
  const std::string copy_of = fmt::format("the temporary copy of {}", shown(path));
  Fd copy = open_file(temp.path(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, ec, 0600);
  if (ec) throw failed("make " + copy_of, ec);
  struct stat ours {};
  if (::fstat(copy.get(), &ours) != 0) throw failed("look at " + copy_of, last_error());
  if (auto err = detail::copy_bytes(original.get(), copy.get(), before.st_size)) {
    throw failed(fmt::format("copy {} to its temporary copy", shown(path)), err);
  }
  struct stat after_copy {};
  if (::fstat(original.get(), &after_copy) != 0) throw failed(fmt::format("look at {}", shown(path)), last_error());
  if (!unchanged(before, after_copy)) throw changed(path);
  // The copy keeps the file's permission bits, where its file system keeps any.
  if (file_calls::fchmod(copy.get(), before.st_mode & 07777) != 0 && !no_permissions_here(errno)) {
    throw failed("give " + copy_of + " the file's permissions", last_error());
  }
  if (before.st_uid != ::geteuid() || before.st_gid != ::getegid()) {
    // Keep the owner and group where we may; a file of another user simply becomes ours.
    [[maybe_unused]] const int ignored = file_calls::fchown(copy.get(), before.st_uid, before.st_gid);
  }

  const auto container = container_of(fmt);
  if (!container) throw TagWriteError::unsupported(fmt);
  try {
    tags::detail::FdStream stream(copy.get(), temp.path().string(), false);
    save(stream, *container, tags);
  } catch (const TagWriteError& e) {
    if (e.kind() != TagWriteError::Kind::Io) throw;
    throw failed("write the tags into " + copy_of, e.code());
  }
  if (auto err = transfer::detail::sync_fd(copy.get())) throw failed("flush " + copy_of, err);
  if (auto err = copy.close()) throw failed("close " + copy_of, err);
  if (hooks.copied) hooks.copied(temp.path());

  if (verify) {
    WrittenTags got = read_written_as(temp.path(), fmt);
    if (!got.matches(tags)) throw TagWriteError::mismatch(tags, std::move(got));
  }

  // Only the file that was copied, as it was, is replaced: a file written to meanwhile keeps
  // what was written to it.
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0) {
    throw failed(fmt::format("look at {} before putting its tagged copy in place", shown(path)), last_error());
  }
  if (!unchanged(before, now)) throw changed(path);
  // Only our own copy goes in place, never a file put at the temporary name meanwhile.
  struct stat copy_now {};
  if (::lstat(temp.path().c_str(), &copy_now) != 0 || !same_file(copy_now, ours)) {
    temp.release();  // not ours to remove
    throw TagWriteError::io(std::make_error_code(std::errc::resource_unavailable_try_again),
                            fmt::format("the tagged copy of {} was replaced before it was put in place; the file was "
                                        "left as it is",
                                        shown(path)));
  }
  if (file_calls::rename(temp.path().c_str(), path.c_str()) != 0) {
    throw failed(fmt::format("put the tagged copy in place of {}", shown(path)), last_error());
  }
  temp.release();
  const Placed placed{static_cast<std::uint64_t>(ours.st_dev), static_cast<std::uint64_t>(ours.st_ino)};
  // From here on the file at the path may hold the new tags, and a failure says so.
  try {
    if (hooks.placed) hooks.placed(path);
    flush_folder_of(path);
  } catch (const TagWriteError& e) {
    throw e.after_placing(placed);
  }
  return placed;
}

void flush_folder_of(const fs::path& path) {
  if (auto err = transfer::RealFs().sync_dir(folder_of(path))) {
    throw failed(fmt::format("flush the folder of {} after its tagged copy was put in place", shown(path)), err);
  }
}

WrittenTags read_written(const fs::path& path) { return read_written_as(path, format_of(path)); }

WrittenTags read_written_as(const fs::path& path, std::string_view format) {
  std::error_code ec;
  const Fd fd = transfer::detail::open_regular(path, ec);
  if (ec == std::errc::invalid_argument)
    throw TagWriteError::io(ec, fmt::format("{} is not a regular file", shown(path)));
  if (ec) throw failed(fmt::format("open {}", shown(path)), ec);
  const auto container = container_of(format);
  if (!container) throw TagWriteError::unsupported(std::string(format));
  tags::detail::FdStream stream(fd.get(), path.string(), true);
  return read(stream, *container);
}

}  // namespace morvel_core::tagwrite
