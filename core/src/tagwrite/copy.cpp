// Kernel-side copies with a plain read/write fallback.

#include "tagwrite/copy.hpp"

#include <cerrno>
#include <vector>

#include <unistd.h>

#include "morvel_core/file_calls.hpp"
#include "transfer/fd.hpp"

namespace morvel_core::tagwrite::detail {
namespace {

using transfer::detail::last_error;

constexpr std::size_t copy_piece = 1024 * 1024;

// Starts at `done`, so nothing the kernel already copied is repeated. Positioned calls leave both
// descriptors' own offsets alone.
std::error_code copy_by_reading(int from, int to, off_t done, off_t size) {
  std::vector<char> buf(copy_piece);
  while (done < size) {
    const ssize_t n = ::pread(from, buf.data(), buf.size(), done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    std::size_t written = 0;
    // A write may accept less than it was offered: after 400,000 of 1,048,576 bytes, the next call
    // offers the other 648,576 at `done` + 400,000.
    while (written < static_cast<std::size_t>(n)) {
      const ssize_t w = file_calls::pwrite(to, buf.data() + written, static_cast<std::size_t>(n) - written,
                                 done + static_cast<off_t>(written));
      if (w < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      // Retrying a write that makes no progress could loop forever, so it counts as a full disk.
      if (w == 0) return std::make_error_code(std::errc::no_space_on_device);
      written += static_cast<std::size_t>(w);
    }
    done += n;
  }
  return {};
}

}  // namespace

std::error_code copy_bytes(int from, int to, off_t size) {
  off_t done = 0;
#if defined(__linux__)
  while (done < size) {
    off_t in_off = done;
    off_t out_off = done;
    const ssize_t n = file_calls::copy_range(from, &in_off, to, &out_off, static_cast<std::size_t>(size - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Not possible between these files (older kernels, some file systems): copy by hand.
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM) break;
      return last_error();
    }
    // The source ended early, which is a success by this function's contract.
    if (n == 0) return {};
    done += n;
  }
#endif
  // After a refusal `done` marks where to go on; after a complete copy it equals `size` and the
  // loop there does not run.
  return copy_by_reading(from, to, done, size);
}

}  // namespace morvel_core::tagwrite::detail
