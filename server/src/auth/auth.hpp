#pragma once
// The authentication step of every "/api" request: who the caller is (the Mac itself, an allowed
// tailnet login, or anybody in the development mode "none"), attached to the request as an
// Identity, or a 403 refusal; and the endpoints that show the last admitted and refused visits.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "auth/header_text.hpp"
#include "auth/identity.hpp"
#include "http/headers.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace morvel::auth {

// The login every request gets in the development mode "none".
inline constexpr std::string_view k_dev_login = "dev@localhost";

// A header's value trimmed and decoded (see header_value); absent when missing or unusable.
std::optional<std::string> header(const http::Headers& headers, std::string_view lower_name);

// Whether two secrets are equal, in a time that doesn't depend on where they differ.
bool equal_in_constant_time(std::string_view a, std::string_view b);

// Whether the request comes from the Mac itself: a loopback peer, a loopback Host, no Origin other
// than a loopback one, and none of the headers that mark a relayed request.
bool is_local(const http::Request& req);

// The middleware: admits the request with its Identity attached, or answers 403.
boost::asio::awaitable<http::Response> require_login(http::Request& req, const http::Handler& next);

// GET /api/devices/last-remote and /api/devices/last-denied: the visit, or null.
boost::asio::awaitable<http::Response> last_remote(http::Request& req);
boost::asio::awaitable<http::Response> last_denied(http::Request& req);

}  // namespace morvel::auth
