#pragma once
// Single tracks by id: the one lookup that the track, detail and media endpoints start from.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"
#include "morvel_core/db/track.hpp"

namespace morvel::state {
class AppState;
}

namespace morvel::api {

// The track with this id, read on a read connection; throws ApiError 404 "track_not_found" when
// there is none. Any text is looked up: an id that names no track is simply not found.
boost::asio::awaitable<morvel_core::db::Track> find_track(const state::AppState& state, std::string id);

// The 404 of every lookup by track id.
[[noreturn]] void track_not_found();

// GET /api/tracks/{id}: the Track.
boost::asio::awaitable<http::Response> track(http::Request& req);
// GET /api/tracks/{id}/detail: the TrackDetail (full path, source path, tag-write time, plays,
// the comment the file arrived with).
boost::asio::awaitable<http::Response> track_detail(http::Request& req);

}  // namespace morvel::api
