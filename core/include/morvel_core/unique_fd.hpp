#pragma once
// The one owner of a file descriptor in the tree: move-only, closed when dropped. Header-only, so
// that programs which don't link morvel_core (the tailnet helper, the app) use it as well.

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace morvel_core {

// close(2) itself.
struct SystemClose {
  int operator()(int fd) const noexcept { return ::close(fd); }
};

// An owned descriptor; `Close` closes it (a test hook can stand in for close(2), see file_calls).
template <typename Close = SystemClose>
class BasicUniqueFd {
 public:
  BasicUniqueFd() = default;
  explicit BasicUniqueFd(int fd) noexcept : fd_(fd) {}
  BasicUniqueFd(BasicUniqueFd&& other) noexcept : fd_(other.release()) {}
  BasicUniqueFd& operator=(BasicUniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  BasicUniqueFd(const BasicUniqueFd&) = delete;
  BasicUniqueFd& operator=(const BasicUniqueFd&) = delete;
  ~BasicUniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the held descriptor (its error ignored) and holds `fd` instead.
  void reset(int fd = -1) noexcept {
    if (const int old = std::exchange(fd_, fd); old >= 0) Close{}(old);
  }

  // Closes now and reports a failure of close (a late write error can surface there). EINTR counts
  // as closed: Linux has freed the descriptor by then, and closing again could close one that
  // another thread was just given.
  std::error_code close() noexcept {
    const int fd = release();
    if (fd >= 0 && Close{}(fd) != 0 && errno != EINTR) return {errno, std::system_category()};
    return {};
  }

 private:
  int fd_ = -1;
};

using UniqueFd = BasicUniqueFd<>;

}  // namespace morvel_core
