/*
 * Answers a request for a track's peaks with JSON, from a cache folder under the data directory or
 * computed from the audio. The handler first resolves the id to a confined path, then takes a
 * permit, and only then moves to the blocking pool, where the cached document is read or a new one
 * computed and stored. Cache names are derived from the track's path, size and modification time,
 * so a changed file misses its old entry.
 */
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "api/media.hpp"
#include "api/track_file.hpp"
#include "async/blocking.hpp"
#include "cache_name/cache_name.hpp"
#include "http/api_error.hpp"
#include "morvel_core/os_error.hpp"
#include "morvel_core/peaks.hpp"
#include "state/app_state.hpp"

namespace morvel::api {
namespace {

namespace fs = std::filesystem;
using morvel_core::peaks::Peaks;

// Every failure counts as a miss, so a bad cache file costs a new computation, not an error.
std::optional<Peaks> read_cached(const fs::path& file) {
  struct stat st {};
  // The size is checked before the whole file is read into memory; exactly 1 MiB still passes.
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 1024 * 1024) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  try {
    return Peaks::deserialize(text.str());
  } catch (const std::exception&) {
    return std::nullopt;  // cut short or foreign: computed again
  }
}

void write_cache(const fs::path& folder, const fs::path& file, const std::string& json) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw std::runtime_error(morvel_core::os_error_text(ec));
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error(morvel_core::os_error_text(errno));
  out << json;
  // Flushed before the check, since an error on buffered bytes would otherwise surface only in the
  // destructor, which reports nothing.
  out.flush();
  if (!out) throw std::runtime_error(morvel_core::os_error_text(errno != 0 ? errno : EIO));
}

// Steps on a blocking thread: the cached document or a new computation, stored.
Peaks peaks_blocking(const fs::path& track, const fs::path& cache) {
  struct stat st {};
  if (::stat(track.c_str(), &st) != 0) throw std::runtime_error(morvel_core::os_error_text(errno));
  const fs::path file = cache / (cache_name::peaks_name(track, static_cast<std::uint64_t>(st.st_size),
                                                        static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                                        static_cast<std::uint32_t>(st.st_mtim.tv_nsec)) +
                                 ".json");
  if (auto hit = read_cached(file)) return std::move(*hit);
  Peaks computed = morvel_core::peaks::compute(track, morvel_core::peaks::kDefaultBuckets);
  write_cache(cache, file, computed.serialize());
  return computed;
}

}  // namespace

async::Semaphore& peak_permits() {
  // One semaphore for the whole process, so at most two requests hold a permit at once.
  static async::Semaphore semaphore(2);
  return semaphore;
}

boost::asio::awaitable<http::Response> track_peaks(http::Request& req) {
  const auto& state = req.state<state::AppState>();
  const TrackFile file = co_await track_file(state, req.param("id"));
  std::string body;
  {
    // Waiting here suspends the coroutine without taking up a pool thread; the permit is given
    // back when this block ends, on a throw too.
    const auto permit = co_await peak_permits().acquire();
    try {
      const fs::path cache = state.data_dir / "peaks";
      body = co_await async::blocking([&] { return peaks_blocking(file.path, cache).serialize(); });
    } catch (const morvel_core::peaks::DecoderUnavailable& e) {
      // Our own installation is broken, not the file: the file stays playable and may be tried again.
      throw http::ApiError(500, "internal", e.what());
    } catch (const std::exception& e) {
      throw http::ApiError(422, "undecodable", std::string("Couldn't read the audio: ") + e.what());
    }
  }
  http::Response r = http::json_text(200, std::move(body));
  // A browser may keep showing the old peaks for up to an hour after the file changes.
  r.headers.add("Cache-Control", "private, max-age=3600");
  co_return r;
}

}  // namespace morvel::api
