#pragma once
// GET /api/events: the event channel as server-sent events, one "data:" message per event, a
// ":" comment after 20 s of silence, one "tracks.changed" for a client that fell behind, and the
// end of the stream when the server shuts down.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"

namespace morvel::state {
class AppState;
}

namespace morvel::events {

boost::asio::awaitable<http::Response> stream(http::Request& req);

// The same stream with another keep-alive period (tests).
http::Response open_stream(const state::AppState& state, std::chrono::steady_clock::duration keep_alive);

}  // namespace morvel::events
