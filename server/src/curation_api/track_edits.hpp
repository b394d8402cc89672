#pragma once
// The track edit endpoints (one track, many tracks), the To-tag list and the Keep menu's batch
// folders. An edit changes every track in one transaction or none; afterwards it is announced (one
// track with its document, many in one event), and a library track whose tags depend on the
// change is queued for a tag write.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "http/request.hpp"
#include "http/response.hpp"
#include "morvel_core/curation.hpp"

namespace morvel::state {
class AppState;
}

namespace morvel::curation_api {

struct BulkPatch {
  std::vector<std::string> ids;
  morvel_core::curation::TrackPatch patch;
};

struct QueueQuery {
  std::optional<std::string> batch;
  bool all = false;
};
void from_query(http::QueryReader& q, QueueQuery& out);

struct Destinations {
  std::string today;
  std::vector<std::string> recent;
};
void to_json(nlohmann::ordered_json& j, const Destinations& d);

// How an edit is announced: "track.updated" with each track's document, or one "tracks.changed"
// naming the tracks (a bulk edit: one event however many it changed).
enum class Announce { each, together };

// Applies the patch; announces the tracks it changed and queues those whose genre, energy or
// labels changed in the library for a tag write. Throws ApiError: 404 "track_not_found", 400
// "invalid", 500 "internal".
boost::asio::awaitable<morvel_core::curation::PatchResult> apply_patch(const state::AppState& state,
                                                                       std::vector<std::string> ids,
                                                                       morvel_core::curation::TrackPatch patch,
                                                                       Announce announce);

boost::asio::awaitable<http::Response> patch_track(http::Request& req);
boost::asio::awaitable<http::Response> patch_bulk(http::Request& req);
boost::asio::awaitable<http::Response> tag_queue(http::Request& req);
boost::asio::awaitable<http::Response> destinations(http::Request& req);

}  // namespace morvel::curation_api
