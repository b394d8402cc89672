#include "morvel_core/db/file_stamp.hpp"

#if defined(__linux__)
#include <sys/statfs.h>
#endif

namespace morvel_core::db {
namespace {

#if defined(__linux__)
// File systems that keep modification times in even seconds.
constexpr long k_msdos_magic = 0x4d44;
constexpr long k_exfat_magic = 0x2011BAB0;

std::int64_t granularity_of(const struct statfs& fs) {
  const auto type = static_cast<long>(fs.f_type);
  return type == k_msdos_magic || type == k_exfat_magic ? 2 : 1;
}
#endif

}  // namespace

FileStamp stamp_of(const struct stat& st) {
  const auto sec = static_cast<std::int64_t>(st.st_mtime);
  return {static_cast<std::int64_t>(st.st_size), sec < 0 ? 0 : sec};
}

std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return stamp_of(st);
}

std::int64_t time_granularity([[maybe_unused]] int fd) {
#if defined(__linux__)
  struct statfs fs {};
  if (::fstatfs(fd, &fs) == 0) return granularity_of(fs);
#endif
  return 1;
}

std::int64_t time_granularity([[maybe_unused]] const std::filesystem::path& path) {
#if defined(__linux__)
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) == 0) return granularity_of(fs);
#endif
  return 1;
}

bool same_stamp(const FileStamp& a, const FileStamp& b, std::int64_t granularity) {
  const std::int64_t apart = a.mtime > b.mtime ? a.mtime - b.mtime : b.mtime - a.mtime;
  return a.size == b.size && apart < granularity;
}

}  // namespace morvel_core::db
