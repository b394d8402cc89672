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

boost::asio::awaitable<TrackFile> track_file(const state::AppState& state, std::string id) {
  morvel_core::db::Track track = co_await find_track(state, std::move(id));
  // The small file steps run on the blocking pool: a stalled drive must not hold a request thread.
  const auto config = state.config;
  auto found = co_await async::blocking([&]() -> std::optional<std::optional<fs::path>> {
    const auto file = canonical_or_none(track.path);
    if (!file) return std::nullopt;
    for (const auto& folder : config->folders) {
      const auto root = canonical_or_none(folder.path);
      if (root && is_inside(*file, *root)) return std::optional<fs::path>(*file);
    }
    return std::optional<fs::path>();
  });
  if (!found) throw http::ApiError(404, "file_missing", "The file isn't on disk any more.");
  if (!*found) throw http::ApiError(403, "outside_folders", "That file isn't inside a configured folder.");
  co_return TrackFile{std::move(track), std::move(**found)};
}

}  // namespace morvel::api
