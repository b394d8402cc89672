#pragma once
// Running the application on a request and mapping what it throws to an answer.

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace morvel::http {

// The application's answer to `req`: a Rejection becomes its own status and text, an ApiError
// its JSON answer, anything else a 500 (logged). A handler cancelled because its connection ended
// (a forced stop, a client that left) fails instead: nobody reads the answer.
boost::asio::awaitable<Response> call_app(const Handler& app, Request& req);

}  // namespace morvel::http
