#include "morvel_core/db/file_stamp.hpp"

#include <time.h>

#include <algorithm>

#if defined(__linux__)
#include <sys/statfs.h>
#endif

namespace morvel_core::db {
namespace {

#if defined(__linux__)
std::int64_t granularity_of(const struct statfs& fs) { return detail::granularity_of_type(static_cast<long>(fs.f_type)); }
#endif

// A stamp taken less than this many seconds after its change time may not see a change made right
// after it: two seconds covers a tick of FAT and a file system whose kind can't be told (a FAT
// volume through FUSE) alike.
constexpr std::int64_t racy_seconds = 2;
// The coarsest time granularity of any file system (FAT's even seconds). The racy window covers
// it, so a stamp to be recorded is judged by it without asking the file's own file system.
constexpr std::int64_t coarsest_granularity = 2;
static_assert(coarsest_granularity <= racy_seconds, "a racy stamp is one taken within its file system's tick");
// A change time this far ahead of the clock is a clock gone wrong, not a change in progress.
constexpr std::int64_t future_slack_seconds = 5;

std::int64_t seconds(time_t t) {
  const auto s = static_cast<std::int64_t>(t);
  return s < 0 ? 0 : s;
}

std::int64_t apart(std::int64_t a, std::int64_t b) { return a > b ? a - b : b - a; }

}  // namespace

std::int64_t detail::granularity_of_type(long type) {
  // FAT (vfat, msdos) keeps modification times in even seconds; exFAT keeps them to 10 ms.
  constexpr long k_msdos_magic = 0x4d44;
  return type == k_msdos_magic ? coarsest_granularity : 1;
}

FileStamp stamp_of(const struct stat& st) {
  return {static_cast<std::int64_t>(st.st_size), seconds(st.st_mtime), seconds(st.st_ctime),
          static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino), false};
}

FileStamp stamp_of(const struct stat& st, std::int64_t taken_at, std::int64_t granularity) {
  FileStamp out = stamp_of(st);
  const std::int64_t age = taken_at - out.ctime;
  out.racy = age < std::max(racy_seconds, granularity) && age >= -future_slack_seconds;
  return out;
}

std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
  const std::int64_t taken_at = stamp_clock();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // No statfs a file: no file system's tick is longer than the racy window, and no remembered
  // answer can outlive a volume mounted again in its place.
  return stamp_of(st, taken_at, coarsest_granularity);
}

std::int64_t stamp_clock() {
  struct timespec ts {};
#if defined(CLOCK_REALTIME_COARSE)
  // The clock the kernel stamps files with, which may lag the precise one by a tick.
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
#else
  ::clock_gettime(CLOCK_REALTIME, &ts);
#endif
  return seconds(ts.tv_sec);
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

StampMatch compare(const FileStamp& recorded, const FileStamp& now, std::int64_t granularity) {
  if (recorded.size != now.size || apart(recorded.mtime, now.mtime) >= granularity) return StampMatch::changed;
  const bool known = recorded.device != 0 || recorded.inode != 0;
  if (known && recorded.inode != now.inode) return StampMatch::changed;
  if (known && !recorded.racy && apart(recorded.ctime, now.ctime) >= granularity) return StampMatch::changed;
  // A volume mounted again may come with another device number: its files are looked at again.
  return known && !recorded.racy && recorded.device == now.device ? StampMatch::same : StampMatch::unsure;
}

bool same_stamp(const FileStamp& recorded, const FileStamp& now, std::int64_t granularity) {
  return compare(recorded, now, granularity) == StampMatch::same;
}

bool still_settling(const FileStamp& stamp, std::int64_t now, std::uint64_t settle_seconds) {
  const std::int64_t age = now - stamp.mtime;
  if (age < -future_slack_seconds) return false;
  return age < 0 || static_cast<std::uint64_t>(age) < settle_seconds;
}

}  // namespace morvel_core::db
