#pragma once
// The configured folders with their counts and latest scans, and the library's batches.

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"

namespace morvel::api {

// GET /api/folders: one {name, role, path, exists, counts, scan} per configured folder, in
// configuration order.
boost::asio::awaitable<http::Response> folders(http::Request& req);
// GET /api/batches: [{name, folder, total, untagged}], named batches newest first, then the tracks
// outside any batch.
boost::asio::awaitable<http::Response> batches(http::Request& req);

}  // namespace morvel::api
