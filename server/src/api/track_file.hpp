#pragma once
// The confinement step of the media endpoints: a track id to the canonical path of its file,
// guaranteed to lie inside a configured folder.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/file_response.hpp"
#include "morvel_core/db/track.hpp"

namespace morvel::state {
class AppState;
}

namespace morvel::api {

struct TrackFile {
  morvel_core::db::Track track;
  std::filesystem::path path;  // canonical
};

// Throws ApiError: 404 "track_not_found", 404 "file_missing", 403 "outside_folders".
boost::asio::awaitable<TrackFile> track_file(const state::AppState& state, std::string id);

// track_file, with the file opened for sending in the same blocking step (none when it stopped
// being a regular file in between). `on_opened`, when given, runs in that step too, on the
// blocking pool, once a confined track's file has been opened: the answer can be made and its
// first bytes sent before the caller resumes.
struct OpenTrackFile {
  TrackFile file;
  std::optional<http::OpenedFile> opened;
};
boost::asio::awaitable<OpenTrackFile> open_track_file(const state::AppState& state, std::string id,
                                                      std::function<void(OpenTrackFile&)> on_opened = nullptr);

// The canonical path, or none when it cannot be made (gone, unreadable folder). Blocking.
std::optional<std::filesystem::path> canonical_or_none(const std::filesystem::path& path);

// Whether `path` lies inside `folder`, compared component by component (both canonical).
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace morvel::api
