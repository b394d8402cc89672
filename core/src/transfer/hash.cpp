// BLAKE3 digests of files.

#include <blake3.h>

#include <vector>

#include "morvel_core/os_error.hpp"
#include "morvel_core/transfer.hpp"
#include "transfer/fd.hpp"

namespace morvel_core::transfer {

// Computes the BLAKE3 digest and the byte count of a regular file, and writes digests as lowercase
// hex. The file is read in blocks of 64 KiB, so memory use doesn't grow with its size.
std::string Digest::hex() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(blake3.size() * 2);
  for (const auto b : blake3) {
    // High half first: the byte 0x3f becomes "3f".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

std::string system_error_text(const std::error_code& ec) {
  return os_error_text(ec);
}

std::error_code hash(const std::filesystem::path& path, Digest& out) {
  std::error_code ec;
  const detail::Fd fd = detail::open_regular(path, ec);
  if (ec) return ec;
#if defined(POSIX_FADV_SEQUENTIAL)
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  std::vector<unsigned char> buf(64 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = detail::read_some(fd.get(), buf.data(), buf.size());
    if (n < 0) return detail::last_error();
    if (n == 0) break;
    blake3_hasher_update(&hasher, buf.data(), static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
  }
  // `out` is filled only after the end of the file was reached, so a failed open or read leaves it
  // untouched.
  out.bytes = total;
  blake3_hasher_finalize(&hasher, out.blake3.data(), out.blake3.size());
  return {};
}

}  // namespace morvel_core::transfer
