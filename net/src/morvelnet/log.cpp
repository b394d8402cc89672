/*
 * Stamps and escapes a message, then pushes it to standard error with raw writes, giving up
 * silently when a write fails.
 */
#include "morvelnet/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "morvelnet/text.hpp"

namespace morvelnet {

std::string log_line(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(stamp, n) + log_escape(message) + "\n";
}

void log(std::string_view message) {
  const std::string line = log_line(message);
  std::size_t done = 0;
  // A write may take only part of the line, so the loop goes on after the bytes already taken.
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace morvelnet
