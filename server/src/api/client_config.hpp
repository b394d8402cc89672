#pragma once
// The settings that shape the web client's behaviour, from the configuration and the transcoder.

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"

namespace morvel::api {

// GET /api/config: {start_offset_percent, auto_advance, batch_order, undo_seconds, keep_to,
// transcoded, delete_to, to_delete_folder, inbox_left_alone, server_version, album_template}.
boost::asio::awaitable<http::Response> client_config(http::Request& req);

// The delete folder as the client shows it: "~/" and the rest inside the home folder, else the
// full path; "TO_DELETE" when none is set.
std::string delete_folder_text(const std::optional<std::filesystem::path>& folder, const std::filesystem::path& home);

}  // namespace morvel::api
