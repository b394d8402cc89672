#pragma once
// System-call helpers of the transfer module: a file descriptor owned for the length of a scope,
// EINTR-safe reads and writes, and paths as the system and as messages see them.

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "morvel_core/file_calls.hpp"
#include "morvel_core/text.hpp"

namespace morvel_core::transfer::detail {

// Closed through file_calls, where the fault tests can fail a close.
using Fd = file_calls::UniqueFd;

inline std::error_code last_error() { return {errno, std::system_category()}; }

// A path with a NUL byte would reach the system cut short, naming another file: refused.
inline bool unusable(const std::filesystem::path& path) {
  return path.native().find('\0') != std::filesystem::path::string_type::npos;
}
inline std::error_code unusable_path() { return std::make_error_code(std::errc::invalid_argument); }

// A path as it is shown in messages: UTF-8, with U+FFFD for bytes that are not, and for NUL
// (a message is a C string to whoever reads what()).
inline std::string shown(const std::filesystem::path& path) {
  std::string out;
  for (const char c : text::path_text(path)) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

// Opens a file; on failure the Fd is empty and `ec` says why.
inline Fd open_file(const std::filesystem::path& path, int flags, std::error_code& ec, mode_t mode = 0) {
  if (unusable(path)) {
    ec = unusable_path();
    return Fd();
  }
  const int fd = file_calls::open(path.c_str(), flags, mode);
  if (fd < 0) ec = last_error();
  return Fd(fd);
}

// Opens a file of the user's for reading: never blocks in open (a FIFO or a device put in a file's
// place), and only a regular file is accepted (EINVAL otherwise, see not_regular_file).
inline Fd open_regular(const std::filesystem::path& path, std::error_code& ec) {
  Fd fd = open_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, ec);
  if (ec) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    ec = last_error();
    return Fd();
  }
  if (!S_ISREG(st.st_mode)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return Fd();
  }
  return fd;
}

// Reads up to `size` bytes; returns the count (0 at end of file) or -1 with errno set.
inline ssize_t read_some(int fd, void* buf, std::size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buf, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Writes all `size` bytes, looping over short writes; a write that makes no progress is ENOSPC.
inline std::error_code write_all(int fd, const void* buf, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(buf);
  while (size > 0) {
    const ssize_t n = file_calls::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return std::make_error_code(std::errc::no_space_on_device);
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// fsync, or on macOS the full flush to the drive.
inline std::error_code sync_fd(int fd) { return file_calls::fsync(fd) == 0 ? std::error_code{} : last_error(); }

}  // namespace morvel_core::transfer::detail
