#pragma once
// GET /api/tracks/{id}/stream: the audio of one track, as stored (with byte ranges and date
// conditions) or converted by the transcoder for formats the browser cannot play.

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"

namespace morvel::api {

boost::asio::awaitable<http::Response> stream(http::Request& req);

// The content type of a file sent as stored, by its format word.
std::string_view stored_content_type(std::string_view format);

// Whether the raw query has the field "original" with the value "1" (read as a form, escapes and all).
bool asks_for_original(std::string_view raw_query);

}  // namespace morvel::api
