#pragma once
// The Inbox as releases: the list with the files still settling, one release with its tracks, and
// skipping a release (putting it aside) or taking the skip back.

#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "http/request.hpp"
#include "http/response.hpp"

namespace morvel::api {

// The JSON body of skip and unskip: {"folder", "key"}, both required texts; other members ignored.
struct ReleaseKey {
  std::string folder;
  std::string key;
};
void from_json(const nlohmann::json& j, ReleaseKey& out);

// GET /api/inbox/releases: {releases, settling, skipped_count}.
boost::asio::awaitable<http::Response> inbox_releases(http::Request& req);
// GET /api/inbox/release: the ReleaseDetail, or 404 "release_not_found".
boost::asio::awaitable<http::Response> inbox_release(http::Request& req);
// POST /api/inbox/skip: 204, or 404 "release_not_found"; publishes "tracks.changed".
boost::asio::awaitable<http::Response> inbox_skip(http::Request& req);
// POST /api/inbox/unskip: 204 whether or not the release was skipped; publishes "tracks.changed".
boost::asio::awaitable<http::Response> inbox_unskip(http::Request& req);

// The 404 of a release that has no untriaged track.
[[noreturn]] void release_not_found();

}  // namespace morvel::api
