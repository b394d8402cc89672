#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"

namespace morvel::jobs {

// GET /api/jobs/{id}: the job's latest published copy, or 404 "job_not_found".
boost::asio::awaitable<http::Response> show(http::Request& req);

}  // namespace morvel::jobs
