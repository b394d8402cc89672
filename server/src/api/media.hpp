#pragma once
// The picture and waveform endpoints: GET /api/inbox/cover, GET /api/tracks/{id}/art and
// GET /api/tracks/{id}/peaks.

#include <boost/asio/awaitable.hpp>

#include "async/semaphore.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace morvel::api {

boost::asio::awaitable<http::Response> inbox_cover(http::Request& req);
boost::asio::awaitable<http::Response> track_art(http::Request& req);
boost::asio::awaitable<http::Response> track_peaks(http::Request& req);

// The waveform limit: 2 computations at a time, cache hits included.
async::Semaphore& peak_permits();

}  // namespace morvel::api
