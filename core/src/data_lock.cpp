// The data folder's lock.

#include "morvel_core/data_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "morvel_core/file_calls.hpp"
#include "morvel_core/text.hpp"

namespace morvel_core::data_lock {
namespace {

namespace fs = std::filesystem;

// Both members stay empty when the lock file can't be read as expected, and the message then
// leaves the holder out.
struct Holder {
  std::optional<pid_t> pid;
  std::string command;
};

// "1234 serve\n" as the holder wrote it; nothing known of a file still empty or written otherwise.
Holder read_holder(int fd) {
  // At most 63 bytes are read; a longer line has no newline within them and counts as unknown.
  char buffer[64];
  const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  if (n <= 0) return {};
  const std::string_view text(buffer, static_cast<std::size_t>(n));
  const auto space = text.find(' ');
  const auto end = text.find('\n');
  if (space == std::string_view::npos || end == std::string_view::npos || end < space) return {};
  long pid = 0;
  const auto digits = text.substr(0, space);
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // The whole text before the space must be a positive number: for "12x serve" parsing stops at
  // the x, so the line is rejected.
  if (ec != std::errc() || ptr != digits.data() + digits.size() || pid <= 0) return {};
  std::string command(text.substr(space + 1, end - space - 1));
  // A damaged command is dropped on its own, and the process id is still reported.
  if (!text::is_valid_utf8(command)) command.clear();
  return {static_cast<pid_t>(pid), std::move(command)};
}

std::string busy_text(const fs::path& dir, std::optional<pid_t> holder, const std::string& command) {
  std::string who;
  if (holder) who = command.empty() ? fmt::format(" (process id {})", *holder)
                                    : fmt::format(" ({}, process id {})", command, *holder);
  return fmt::format(
      "another morvel process{} is using the data folder {}: only one may use it at a time; stop that one "
      "first, or give this one another --data folder",
      who, text::path_text(dir));
}

}  // namespace

Busy::Busy(const fs::path& dir, std::optional<pid_t> holder, const std::string& command)
    : std::runtime_error(busy_text(dir, holder, command)), holder_(holder) {}

// Takes the lock without waiting, or throws Busy if another holder has it. The lock lasts as long
// as fd_ stays open, so it also ends when the process dies, and a leftover file doesn't block the
// next start.
DataFolderLock::DataFolderLock(const fs::path& data_dir, std::string_view command) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) throw std::system_error(ec, "can't create the data folder " + text::path_text(data_dir));
  const fs::path path = data_dir / file_name;
  // O_TRUNC is left out because it would wipe the current holder's line before the lock is even
  // tried. O_CLOEXEC keeps a program started from here from inheriting the descriptor and holding
  // the lock on.
  fd_.reset(file_calls::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd_) throw std::system_error(errno, std::generic_category(), "can't open the lock file " + text::path_text(path));
  int r = 0;
  do {
    r = ::flock(fd_.get(), LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    // errno is saved first, since reading the holder and closing the descriptor may overwrite it.
    const int error = errno;
    const Holder holder = error == EWOULDBLOCK ? read_holder(fd_.get()) : Holder{};
    fd_.reset();
    if (error == EWOULDBLOCK) throw Busy(data_dir, holder.pid, holder.command);
    throw std::system_error(error, std::generic_category(), "can't lock " + text::path_text(path));
  }
  // Who holds it, for the message of the next one refused; a failure here costs only that.
  const std::string line = fmt::format("{} {}\n", ::getpid(), command);
  // Emptying the file first keeps the tail of a longer earlier line from showing behind a shorter
  // one. A reader arriving between the two calls finds it empty and reports no holder.
  if (::ftruncate(fd_.get(), 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::pwrite(fd_.get(), line.data(), line.size(), 0);
  }
}

}  // namespace morvel_core::data_lock
