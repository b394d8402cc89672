// Writing config.toml durably, and the lock that keeps two writers from losing each other's change.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "morvel_core/config_edit.hpp"

namespace morvel_core::config_edit {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
  throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the error of close (a late write error can surface there).
  int close() {
    const int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

void fsync_folder(const fs::path& folder) {
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) fail("can't open the folder", folder, errno);
  if (::fsync(dir.get()) != 0) fail("can't flush the folder", folder, errno);
}

void create_parent(const fs::path& path) {
  if (!path.has_parent_path()) return;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) throw std::system_error(ec, "can't create the folder " + path.parent_path().string());
}

std::optional<std::string> read_if_exists(const fs::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw config::ConfigError::read(file, std::error_code(errno, std::generic_category()));
  }
  std::string out;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw config::ConfigError::read(file, std::error_code(errno, std::generic_category()));
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

fs::path temporary_sibling(const fs::path& path) {
  fs::path tmp = path;
  tmp.replace_extension("toml.morvel-tmp");
  return tmp;
}

void write(const fs::path& path, std::string_view text) {
  create_parent(path);
  const fs::path tmp = temporary_sibling(path);
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) fail("can't create", tmp, errno);
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("can't write", tmp, errno);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) fail("can't flush", tmp, errno);
  if (fd.close() != 0) fail("can't write", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail("can't replace " + path.string() + " with", tmp, errno);
  fsync_folder(path.parent_path());
}

ConfigLock::ConfigLock(const fs::path& file) {
  create_parent(file);
  const fs::path lock = fs::path(file).concat(".morvel-lock");
  fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) fail("can't open the lock file", lock, errno);
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    ::close(fd_);
    fail("can't lock", lock, error);
  }
}

ConfigLock::~ConfigLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

std::optional<std::string> edit_file(
    const fs::path& file, const std::function<std::optional<std::string>(const std::optional<std::string>&)>& edit) {
  const ConfigLock lock(file);
  const std::optional<std::string> current = read_if_exists(file);
  std::optional<std::string> next = edit(current);
  if (next) write(file, *next);
  return next;
}

}  // namespace morvel_core::config_edit
