// Writing config.toml durably, and the lock that keeps two writers from losing each other's change.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "morvel_core/config_edit.hpp"
#include "morvel_core/durable_write.hpp"

namespace morvel_core::config_edit {

namespace fs = std::filesystem;

fs::path temporary_sibling(const fs::path& path) { return durable_write::temporary_sibling(path); }

void write(const fs::path& path, std::string_view text) {
  durable_write::create_parent(path);
  durable_write::replace(path, temporary_sibling(path), text);
}

ConfigLock::ConfigLock(const fs::path& file) {
  durable_write::create_parent(file);
  const fs::path lock = fs::path(file).concat(".morvel-lock");
  fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "can't open the lock file " + lock.string());
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "can't lock " + lock.string());
  }
}

ConfigLock::~ConfigLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

std::optional<std::string> edit_file(
    const fs::path& file, const std::function<std::optional<std::string>(const std::optional<std::string>&)>& edit) {
  const ConfigLock lock(file);
  std::optional<std::string> current;
  try {
    current = durable_write::read_if_exists(file);
  } catch (const std::system_error& e) {
    throw config::ConfigError::read(file, e.code());
  }
  std::optional<std::string> next = edit(current);
  if (next) write(file, *next);
  return next;
}

}  // namespace morvel_core::config_edit
