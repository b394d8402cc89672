// Keeping the transcode cache under its bound: the least recently used files go first.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "transcode/cache_files.hpp"
#include "transcode/transcoder.hpp"

namespace morvel::transcode {
namespace {

namespace fs = std::filesystem;

// A partial file this old belongs to no running conversion (one that stopped with a kill).
constexpr std::int64_t k_stale_part_ns = std::int64_t{3600} * 1'000'000'000;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Candidate {
  std::int64_t mtime_ns = 0;
  std::uint64_t size = 0;
  fs::path path;
};

}  // namespace

void Transcoder::evict(const fs::path& kept) const {
  std::error_code ec;
  fs::directory_iterator it(settings_.cache_dir, ec);
  if (ec) return;
  std::vector<Candidate> candidates;
  std::uint64_t total = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    // Only files the cache made are ever deleted: the folder may hold anything else.
    const CacheFileKind kind = cache_file_kind(p.filename().native());
    if (p == kept || kind == CacheFileKind::foreign) continue;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::int64_t mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (kind == CacheFileKind::partial && now_ns() - mtime_ns < k_stale_part_ns) continue;
    candidates.push_back({std::max<std::int64_t>(mtime_ns, 0), static_cast<std::uint64_t>(st.st_size), p});
    total += static_cast<std::uint64_t>(st.st_size);
  }
  std::uint64_t kept_size = 0;
  if (struct stat st {}; ::stat(kept.c_str(), &st) == 0) kept_size = static_cast<std::uint64_t>(st.st_size);
  total += kept_size;
  const std::uint64_t bound = settings_.cache_max_bytes;
  if (total <= bound) return;

  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.mtime_ns != b.mtime_ns) return a.mtime_ns < b.mtime_ns;
    if (a.size != b.size) return a.size < b.size;
    return a.path < b.path;  // component by component
  });
  const std::uint64_t target = std::max(bound / 10 * 9 + (bound % 10) * 9 / 10, kept_size);
  for (const auto& c : candidates) {
    if (total <= target) break;
    if (fs::remove(c.path, ec) && !ec) total -= std::min(total, c.size);
  }
}

}  // namespace morvel::transcode
