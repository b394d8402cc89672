/*
 * Tells the cache's own files from foreign ones by name, and keeps a conversion's finished size in
 * an attribute on the file itself. record_whole has to run after the last byte is written, since
 * is_whole compares the current size with that record.
 */
#include "transcode/cache_files.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <string>

namespace morvel::transcode {
namespace {

bool is_hex_name(std::string_view stem) {
  if (stem.size() != 16) return false;
  for (const char c : stem) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The attribute holding a conversion's whole size, as decimal digits.
constexpr const char* k_whole_size = "user.morvel.whole_size";

}  // namespace

CacheFileKind cache_file_kind(std::string_view file_name) {
  // The last dot splits the name, so sixteen digits followed by ".tmp.mp3" are foreign: the stem
  // is then too long.
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || !is_hex_name(file_name.substr(0, dot))) return CacheFileKind::foreign;
  const std::string_view ext = file_name.substr(dot);
  if (ext == ".mp3" || ext == ".m4a") return CacheFileKind::converted;
  if (ext == ".part") return CacheFileKind::partial;
  return CacheFileKind::foreign;
}

int record_whole(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  const std::string size = std::to_string(st.st_size);
  return ::fsetxattr(fd, k_whole_size, size.data(), size.size(), 0) == 0 ? 0 : errno;
}

bool is_whole(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) return false;
  char recorded[24] = {};
  // A value longer than the buffer makes the call fail with -1, which counts as not whole.
  const ssize_t n = ::fgetxattr(fd, k_whole_size, recorded, sizeof recorded - 1);
  return n > 0 && std::string_view(recorded, static_cast<std::size_t>(n)) == std::to_string(st.st_size);
}

}  // namespace morvel::transcode
