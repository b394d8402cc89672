#include "transcode/cache_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace morvel::transcode {
namespace {

bool is_hex_name(std::string_view stem) {
  if (stem.size() != 16) return false;
  for (const char c : stem) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Reads exactly `n` bytes at `offset`; false when the file ends first or fails.
bool read_at(int fd, void* out, std::size_t n, std::uint64_t offset) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    const ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

bool mp3_complete(int fd, std::uint64_t size) {
  std::uint64_t start = 0;
  std::array<unsigned char, 10> id3{};
  if (read_at(fd, id3.data(), id3.size(), 0) && std::memcmp(id3.data(), "ID3", 3) == 0) {
    const std::uint64_t body = (std::uint64_t{id3[6]} & 0x7f) << 21 | (std::uint64_t{id3[7]} & 0x7f) << 14 |
                               (std::uint64_t{id3[8]} & 0x7f) << 7 | (std::uint64_t{id3[9]} & 0x7f);
    start = 10 + body + ((id3[5] & 0x10) != 0 ? 10 : 0);
  }
  // The first frame: its header, then (in a file that has one) the Info or Xing record.
  std::array<unsigned char, 64> frame{};
  if (size < start + 4 || !read_at(fd, frame.data(), 4, start)) return false;
  if (frame[0] != 0xff || (frame[1] & 0xe0) != 0xe0) return false;
  const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(frame.size(), size - start));
  if (!read_at(fd, frame.data(), have, start)) return false;
  for (std::size_t at = 4; at + 16 <= have; ++at) {
    if (std::memcmp(&frame[at], "Info", 4) != 0 && std::memcmp(&frame[at], "Xing", 4) != 0) continue;
    const std::uint32_t flags = be32(&frame[at + 4]);
    if ((flags & 2) == 0) return true;
    const std::size_t bytes_at = at + 8 + ((flags & 1) != 0 ? 4 : 0);
    if (bytes_at + 4 > have) return true;
    return size - start >= be32(&frame[bytes_at]);
  }
  return true;
}

// Top-level boxes must tile the file, and a movie box must be among them.
bool mp4_complete(int fd, std::uint64_t size) {
  std::uint64_t at = 0;
  bool movie = false;
  while (at < size) {
    std::array<unsigned char, 16> head{};
    if (size - at < 8 || !read_at(fd, head.data(), 8, at)) return false;
    std::uint64_t box = be32(head.data());
    if (box == 1) {
      if (size - at < 16 || !read_at(fd, head.data() + 8, 8, at + 8)) return false;
      box = std::uint64_t{be32(head.data() + 8)} << 32 | be32(head.data() + 12);
    } else if (box == 0) {
      box = size - at;  // runs to the end of the file
    }
    if (box < 8 || box > size - at) return false;
    if (std::memcmp(head.data() + 4, "moov", 4) == 0) movie = true;
    at += box;
  }
  return movie;
}

}  // namespace

CacheFileKind cache_file_kind(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || !is_hex_name(file_name.substr(0, dot))) return CacheFileKind::foreign;
  const std::string_view ext = file_name.substr(dot);
  if (ext == ".mp3" || ext == ".m4a") return CacheFileKind::converted;
  if (ext == ".part") return CacheFileKind::partial;
  return CacheFileKind::foreign;
}

bool looks_complete(int fd, bool mp3) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) return false;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  return mp3 ? mp3_complete(fd, size) : mp4_complete(fd, size);
}

}  // namespace morvel::transcode
