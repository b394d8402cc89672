#pragma once
// Asking for a rescan of one folder or of all: the names go on the scan queue and the request
// returns before any scanning starts.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "http/request.hpp"
#include "http/response.hpp"

namespace morvel::api {

// The optional body {"folder": name or null}; an array of one element is read as the folder.
struct RescanBody {
  std::optional<std::string> folder;
};
void from_json(const nlohmann::json& j, RescanBody& out);

// POST /api/library/rescan: {folders: the names queued}; 404 "folder_not_found" for a name that
// no folder has. Without a Content-Type header the request has no body.
boost::asio::awaitable<http::Response> rescan(http::Request& req);

}  // namespace morvel::api
