#pragma once
// GET /api/net (the tailnet status) and POST /api/net/logout (sign this computer out of the
// tailnet), both for the computer itself only.

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"

namespace morvel::net {

boost::asio::awaitable<http::Response> status(http::Request& req);
boost::asio::awaitable<http::Response> logout(http::Request& req);

}  // namespace morvel::net
