#include "transcode/progress.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "async/blocking.hpp"
#include "async/timers.hpp"

namespace morvel::transcode {
namespace {

// What the converter has done so far: what the file system tells of its output (all zero while it
// is missing), and its processor time.
struct Done {
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::optional<std::uint64_t> cpu;
  bool operator==(const Done&) const = default;
};

Done done(const std::filesystem::path& output, int pid) {
  Done d;
  d.cpu = cpu_ticks(pid);
  struct stat st {};
  if (::stat(output.c_str(), &st) != 0) return d;
  d.size = st.st_size;
  d.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return d;
}

}  // namespace

std::optional<std::uint64_t> cpu_ticks(int pid) {
#ifdef __linux__
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // "pid (name) state ppid ...": the name may hold spaces and parentheses, so fields are counted
  // from its last ")". Fields 14 to 17 are utime, stime, cutime and cstime.
  const auto name_end = text.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(name_end + 1);
  std::array<std::uint64_t, 4> times{};
  for (int field = 3; field <= 17; ++field) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    const auto end = std::min(rest.find(' '), rest.size());
    if (field >= 14) {
      const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + end, times[field - 14]);
      if (ec != std::errc() || ptr != rest.data() + end) return std::nullopt;
    }
    rest.remove_prefix(end);
  }
  return times[0] + times[1] + times[2] + times[3];
#else
  (void)pid;
  return std::nullopt;
#endif
}

boost::asio::awaitable<void> until_stalled(std::filesystem::path output, int pid,
                                           std::chrono::steady_clock::duration limit) {
  using Clock = std::chrono::steady_clock;
  const auto look_every = std::min<Clock::duration>(std::chrono::seconds(1), limit);
  Done last = co_await async::blocking([&] { return done(output, pid); });
  auto moved = Clock::now();
  for (;;) {
    co_await async::sleep_for(look_every);
    const Done now = co_await async::blocking([&] { return done(output, pid); });
    if (now != last) {
      last = now;
      moved = Clock::now();
    } else if (Clock::now() - moved >= limit) {
      co_return;
    }
  }
}

}  // namespace morvel::transcode
