#include "api/track_file.hpp"

#include <algorithm>

#include "api/track_lookup.hpp"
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
Confined confine(const morvel_core::config::Config& config, const fs::path& path) {
  const auto file = canonical_or_none(path);
  if (!file) return std::nullopt;
  for (const auto& folder : config.folders) {
    const auto root = canonical_or_none(folder.path);
    if (root && is_inside(*file, *root)) return std::optional<fs::path>(*file);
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
  const auto config = state.config;
  Confined found = co_await async::blocking([&] { return confine(*config, track.path); });
  fs::path path = confined_or_throw(std::move(found));
  co_return TrackFile{std::move(track), std::move(path)};
}

boost::asio::awaitable<OpenTrackFile> open_track_file(const state::AppState& state, std::string id) {
  morvel_core::db::Track track = co_await find_track(state, std::move(id));
  const auto config = state.config;
  auto [found, opened] = co_await async::blocking([&] {
    Confined c = confine(*config, track.path);
    std::optional<http::OpenedFile> o;
    if (c && *c) o = http::open_regular(**c);
    return std::pair{std::move(c), std::move(o)};
  });
  fs::path path = confined_or_throw(std::move(found));
  co_return OpenTrackFile{TrackFile{std::move(track), std::move(path)}, std::move(opened)};
}

}  // namespace morvel::api
