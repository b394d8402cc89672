#include "api/track_file.hpp"

#include <algorithm>

#include "api/track_lookup.hpp"
#include "api/track_paths.hpp"
#include "async/blocking.hpp"
#include "http/api_error.hpp"
#include "state/app_state.hpp"

namespace morvel::api {

namespace fs = std::filesystem;

std::optional<fs::path> canonical_or_none(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

bool is_inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // the empty last component of "/Music/"
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

namespace {

// The canonical file path; none inside when no configured folder holds it; none outside when the
// path can't be made canonical. Blocking.
using Confined = std::optional<std::optional<fs::path>>;
Confined confine(const FolderRoots& roots, const fs::path& path) {
  const auto file = canonical_or_none(path);
  if (!file) return std::nullopt;
  for (const auto& root : roots) {
    if (is_inside(*file, root.path)) return std::optional<fs::path>(*file);
  }
  return std::optional<fs::path>();
}

fs::path confined_or_throw(Confined found) {
  if (!found) throw http::ApiError(404, "file_missing", "The file isn't on disk any more.");
  if (!*found) throw http::ApiError(403, "outside_folders", "That file isn't inside a configured folder.");
  return std::move(**found);
}

}  // namespace

boost::asio::awaitable<TrackFile> track_file(const state::AppState& state, std::string id) {
  morvel_core::db::Track track = co_await find_track(state, std::move(id));
  // The small file steps run on the blocking pool: a stalled drive must not hold a request thread.
  auto& paths = *state.track_paths;
  const auto& config = state.config;
  Confined found = co_await async::blocking([&] { return confine(*paths.roots(config), track.path); });
  fs::path path = confined_or_throw(std::move(found));
  co_return TrackFile{std::move(track), std::move(path)};
}

boost::asio::awaitable<OpenTrackFile> open_track_file(const state::AppState& state, std::string id,
                                                      std::function<void(OpenTrackFile&)> on_opened) {
  auto& paths = *state.track_paths;
  const auto& config = state.config;
  const auto& database = *state.database;
  std::uint64_t writes = 0;
  struct Found {
    std::optional<morvel_core::db::Track> track;
    Confined confined;
    std::optional<OpenTrackFile> open;
  };
  // The lookup and the file steps in one trip to the blocking pool (each trip is two thread
  // wake-ups, most of a stream's time to its first byte); the file steps run after the read
  // connection is given back, so a stalled drive never holds one. The write count is taken before
  // the read: a change committed after it moves the count, and the file remembered is then stale.
  Found found = co_await state.read_then(
      [&id, &database, &writes](morvel_core::db::Connection& c) {
        writes = database.writes();
        return morvel_core::db::get_track(c, id);
      },
      [&paths, &config, &id, &writes, &on_opened](std::optional<morvel_core::db::Track> track) {
        Found f;
        if (!track) return f;
        f.confined = confine(*paths.roots(config), track->path);
        if (!f.confined || !*f.confined) {
          f.track = std::move(track);
          return f;
        }
        auto opened = http::open_regular(**f.confined);
        if (opened) paths.remember(id, **f.confined, track->format, writes);
        f.open.emplace(OpenTrackFile{TrackFile{std::move(*track), **f.confined}, std::move(opened)});
        if (on_opened) on_opened(*f.open);
        return f;
      });
  if (found.open) co_return std::move(*found.open);
  if (!found.track) track_not_found();
  confined_or_throw(std::move(found.confined));
  throw std::logic_error("a confined track's file was not opened");
}

}  // namespace morvel::api
