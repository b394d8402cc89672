// Durable file writes: temporary sibling + fsync + rename + fsync of the folder, and exclusive creation.

#include "morvel_core/durable_write.hpp"

#include "morvel_core/file_calls.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

namespace morvel_core::durable_write {

namespace fs = std::filesystem;

namespace {

std::error_code last_error(int error) { return {error, std::generic_category()}; }

[[noreturn]] void fail(Step step, const std::string& what, const fs::path& file, int error) {
  throw WriteError(step, file, last_error(error), what + " " + file.string());
}

using Fd = file_calls::UniqueFd;

// Writes and flushes; returns the failing step's text and errno, or nothing.
std::optional<std::pair<const char*, int>> write_flushed(const Fd& fd, std::string_view text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = file_calls::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::pair{"can't write", errno};
    if (n == 0) return std::pair{"can't write", ENOSPC};  // no progress: never loop for ever
    done += static_cast<std::size_t>(n);
  }
  if (file_calls::fsync(fd.get()) != 0) return std::pair{"can't flush", errno};
  return std::nullopt;
}

// Writes, flushes and closes; returns the failing step's text and errno, or nothing.
std::optional<std::pair<const char*, int>> write_all(Fd& fd, std::string_view text) {
  if (auto failed = write_flushed(fd, text)) return failed;
  if (const auto closed = fd.close()) return std::pair{"can't write", closed.value()};
  return std::nullopt;
}

// The temporary file opened and locked for this writer alone: a writer that held the lock before
// may have renamed or removed the file it locked, so the lock counts only while the path still
// names the locked file.
Fd lock_temporary(const fs::path& temporary) {
  for (;;) {
    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (fd.get() < 0) fail(Step::Temporary, "can't create", temporary, errno);
    int r = 0;
    do {
      r = ::flock(fd.get(), LOCK_EX);
    } while (r != 0 && errno == EINTR);
    if (r != 0) fail(Step::Temporary, "can't lock", temporary, errno);
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) != 0) fail(Step::Temporary, "can't read", temporary, errno);
    if (::lstat(temporary.c_str(), &named) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      return fd;
    }
  }
}

void fsync_folder(const fs::path& folder) {
  Fd dir(file_calls::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY));
  if (dir.get() < 0) fail(Step::Sync, "can't open the folder", folder, errno);
  if (file_calls::fsync(dir.get()) != 0) fail(Step::Sync, "can't flush the folder", folder, errno);
}

// The temporary file, created anew (O_EXCL); one left by an interrupted write is removed first.
int create_temporary(const fs::path& temporary) {
  for (int attempt = 0;; ++attempt) {
    const int fd = file_calls::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST || attempt > 0) fail(Step::Temporary, "can't create", temporary, errno);
    if (file_calls::unlink(temporary.c_str()) != 0 && errno != ENOENT)
      fail(Step::Temporary, "can't remove the leftover", temporary, errno);
  }
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

WriteError::WriteError(Step step, fs::path file, std::error_code code, const std::string& what)
    : std::system_error(code, what), step_(step), file_(std::move(file)) {}

fs::path temporary_sibling(const fs::path& path) { return temporary_sibling(path, "toml.morvel-tmp"); }

fs::path temporary_sibling(const fs::path& path, std::string_view extension) {
  fs::path tmp = path;
  tmp.replace_extension(fs::path(std::string(extension)));
  return tmp;
}

void create_parent(const fs::path& path) {
  if (!path.has_parent_path()) return;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) throw WriteError(Step::Folder, path.parent_path(), ec, "can't create the folder " + path.parent_path().string());
}

fs::path final_target(const fs::path& path) {
  fs::path p = path;
  for (int links = 0; links <= 40; ++links) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::error_code ec;
    const fs::path target = fs::read_symlink(p, ec);
    if (ec) return p;
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  fail(Step::Temporary, "too many symbolic links at", path, ELOOP);
}

void replace(const fs::path& path, std::string_view text) {
  const fs::path target = final_target(path);
  const fs::path temporary = temporary_sibling(target);
  Fd fd(create_temporary(temporary));
  struct stat ours {};
  if (::fstat(fd.get(), &ours) != 0) fail(Step::Temporary, "can't read", temporary, errno);
  // The new text keeps the old file's permissions (a private file stays private) and, where we
  // may, its owner.
  if (struct stat old {}; ::stat(target.c_str(), &old) == 0) {
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) {
      const int error = errno;
      file_calls::unlink(temporary.c_str());
      fail(Step::Temporary, "can't set the permissions of", temporary, error);
    }
    if (old.st_uid != ours.st_uid || old.st_gid != ours.st_gid) {
      [[maybe_unused]] const int ignored = ::fchown(fd.get(), old.st_uid, old.st_gid);
    }
  }
  if (const auto failed = write_all(fd, text)) {
    file_calls::unlink(temporary.c_str());
    fail(Step::Temporary, failed->first, temporary, failed->second);
  }
  // Only our own temporary file goes in place, never one put at its name meanwhile.
  if (struct stat now {}; ::lstat(temporary.c_str(), &now) != 0 || !same_file(now, ours))
    fail(Step::Rename, "can't replace " + target.string() + ": another file took the place of", temporary, EEXIST);
  if (file_calls::rename(temporary.c_str(), target.c_str()) != 0) {
    // The old file stays (an immutable one refuses to be replaced); no copy of the new text stays
    // beside it. The temporary file is still ours: it was checked just now.
    const int error = errno;
    file_calls::unlink(temporary.c_str());
    fail(Step::Rename, "can't replace " + target.string() + " with", temporary, error);
  }
  fsync_folder(target.parent_path());
}

FileLock::FileLock(const fs::path& path) {
  const fs::path lock = fs::path(path).concat(".morvel-lock");
  fd_.reset(file_calls::open(lock.c_str(), O_RDWR | O_CREAT, 0666));
  if (!fd_) throw std::system_error(errno, std::generic_category(), "can't open the lock file " + lock.string());
  while (::flock(fd_.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    throw std::system_error(errno, std::generic_category(), "can't lock " + lock.string());
  }
}

void replace_in_turn(const fs::path& path, const fs::path& temporary, std::string_view text) {
  Fd fd = lock_temporary(temporary);
  // Under the lock the temporary file is this writer's: on failure it goes, so no stray copy of
  // the text stays beside the file.
  const auto give_up = [&](Step step, const std::string& what, const fs::path& file, int error) {
    file_calls::unlink(temporary.c_str());
    fail(step, what, file, error);
  };
  if (::ftruncate(fd.get(), 0) != 0) give_up(Step::Temporary, "can't write", temporary, errno);
  if (const auto failed = write_flushed(fd, text)) give_up(Step::Temporary, failed->first, temporary, failed->second);
  if (file_calls::rename(temporary.c_str(), path.c_str()) != 0) {
    give_up(Step::Rename, "can't replace " + path.string() + " with", temporary, errno);
  }
  fd.close();  // the rename is done: the next writer may go
  fsync_folder(path.parent_path());
}

bool holds(const fs::path& path, std::string_view text) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<std::uintmax_t>(st.st_size) != text.size()) return false;
  char buffer[1 << 16];
  std::size_t done = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return done == text.size();
    const auto got = static_cast<std::size_t>(n);
    if (got > text.size() - done || std::memcmp(buffer, text.data() + done, got) != 0) return false;
    done += got;
  }
}

bool create_new(const fs::path& path, std::string_view text) {
  Fd fd(file_calls::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
  if (fd.get() < 0) {
    if (errno == EEXIST) return false;
    fail(Step::Temporary, "can't create", path, errno);
  }
  if (const auto failed = write_all(fd, text)) {
    // The file is ours alone (O_EXCL): a partial one is worse than none.
    file_calls::unlink(path.c_str());
    fail(Step::Temporary, failed->first, path, failed->second);
  }
  fsync_folder(path.parent_path());
  return true;
}

std::optional<std::string> read_if_exists(const fs::path& path) {
  // O_NONBLOCK: a FIFO in the file's place is refused, not waited on.
  Fd fd(file_calls::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw std::system_error(last_error(errno), "can't open " + path.string());
  }
  if (struct stat st {}; ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    throw std::system_error(last_error(EINVAL), "can't read " + path.string() + ": it is not a regular file");
  std::string out;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(last_error(errno), "can't read " + path.string());
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace morvel_core::durable_write
