#pragma once
// The web client's files on every path outside "/api": the embedded file, else the entry page
// (client routes such as /inbox), else the built-in page of a server built without the client.

#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "assets/web_file.hpp"
#include "http/response.hpp"

namespace morvel::assets {

// The response for an embedded file, or none when the table has no such file; compressed when the
// Accept-Encoding header (absent: none) takes a copy the file has.
std::optional<http::Response> file(std::string_view path, std::optional<std::string_view> accept_encoding = {});

// Any method; no authentication; never fails.
boost::asio::awaitable<http::Response> static_handler(http::Request& req);
// The same answer from a given table (tests).
http::Response serve_path(std::span<const WebFile> table, std::string_view path,
                          std::optional<std::string_view> accept_encoding = {});

}  // namespace morvel::assets
