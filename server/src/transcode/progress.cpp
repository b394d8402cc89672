#include "transcode/progress.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <tuple>

#include "async/blocking.hpp"
#include "async/timers.hpp"

namespace morvel::transcode {
namespace {

// What the converter has written so far, as the file system tells it; all zero while it is missing.
struct Written {
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const Written&) const = default;
};

Written written(const std::filesystem::path& output) {
  struct stat st {};
  if (::stat(output.c_str(), &st) != 0) return {};
  return {st.st_size, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace

boost::asio::awaitable<void> until_stalled(std::filesystem::path output, std::chrono::steady_clock::duration limit) {
  using Clock = std::chrono::steady_clock;
  const auto look_every = std::min<Clock::duration>(std::chrono::seconds(1), limit);
  Written last = co_await async::blocking([&] { return written(output); });
  auto moved = Clock::now();
  for (;;) {
    co_await async::sleep_for(look_every);
    const Written now = co_await async::blocking([&] { return written(output); });
    if (now != last) {
      last = now;
      moved = Clock::now();
    } else if (Clock::now() - moved >= limit) {
      co_return;
    }
  }
}

}  // namespace morvel::transcode
