#pragma once
// The HTTP application: request tracing (the HTTP layer's), the API under "/api" behind the
// authentication step, and the web client's files on every other path.

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace morvel::state {
class AppState;
}

namespace morvel::api {

// The route table, the not-found fallback and the authentication layer, each handler given the state.
http::Router router(const state::AppState& state);

// GET /api/me: the caller's Identity.
boost::asio::awaitable<http::Response> me(http::Request& req);
// Every "/api" path without a route: 404 "not_found".
boost::asio::awaitable<http::Response> not_found(http::Request& req);

}  // namespace morvel::api

namespace morvel {

// The whole application, built once by serve.
http::Handler app(const state::AppState& state);

}  // namespace morvel
