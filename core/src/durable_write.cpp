// Durable file writes: temporary sibling + fsync + rename + fsync of the folder, and exclusive creation.

#include "morvel_core/durable_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

namespace morvel_core::durable_write {

namespace fs = std::filesystem;

namespace {

std::error_code last_error(int error) { return {error, std::generic_category()}; }

[[noreturn]] void fail(Step step, const std::string& what, const fs::path& file, int error) {
  throw WriteError(step, file, last_error(error), what + " " + file.string());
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

// Writes, flushes and closes; returns the failing step's text and errno, or nothing.
std::optional<std::pair<const char*, int>> write_all(Fd& fd, std::string_view text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::pair{"can't write", errno};
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return std::pair{"can't flush", errno};
  if (fd.close() != 0) return std::pair{"can't write", errno};
  return std::nullopt;
}

void fsync_folder(const fs::path& folder) {
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) fail(Step::Sync, "can't open the folder", folder, errno);
  if (::fsync(dir.get()) != 0) fail(Step::Sync, "can't flush the folder", folder, errno);
}

}  // namespace

WriteError::WriteError(Step step, fs::path file, std::error_code code, const std::string& what)
    : std::system_error(code, what), step_(step), file_(std::move(file)) {}

fs::path temporary_sibling(const fs::path& path) {
  fs::path tmp = path;
  tmp.replace_extension("toml.morvel-tmp");
  return tmp;
}

void create_parent(const fs::path& path) {
  if (!path.has_parent_path()) return;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) throw WriteError(Step::Folder, path.parent_path(), ec, "can't create the folder " + path.parent_path().string());
}

void replace(const fs::path& path, const fs::path& temporary, std::string_view text) {
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) fail(Step::Temporary, "can't create", temporary, errno);
  if (const auto failed = write_all(fd, text)) fail(Step::Temporary, failed->first, temporary, failed->second);
  if (::rename(temporary.c_str(), path.c_str()) != 0)
    fail(Step::Rename, "can't replace " + path.string() + " with", temporary, errno);
  fsync_folder(path.parent_path());
}

bool create_new(const fs::path& path, std::string_view text) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) {
    if (errno == EEXIST) return false;
    fail(Step::Temporary, "can't create", path, errno);
  }
  if (const auto failed = write_all(fd, text)) {
    // The file is ours alone (O_EXCL): a partial one is worse than none.
    ::unlink(path.c_str());
    fail(Step::Temporary, failed->first, path, failed->second);
  }
  fsync_folder(path.parent_path());
  return true;
}

std::optional<std::string> read_if_exists(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw std::system_error(last_error(errno), "can't open " + path.string());
  }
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
