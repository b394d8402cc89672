#pragma once
// Writing the answer to a request: its head, then its body of any of the four kinds (a string, static
// bytes, a stored file, a stream), compressed when the client takes that.

#include <boost/asio/awaitable.hpp>

#include "http/compress.hpp"
#include "http/connection.hpp"
#include "http/response.hpp"

namespace morvel::http {

// Writes `res` (its head alone for a HEAD request) as an answer of HTTP `version`, saying whether
// the connection stays open. A streamed body is watched for the client's close meanwhile: a
// client that leaves ends it (it throws). Throws when the client is gone.
asio::awaitable<void> write_response(Connection& c, Response& res, bool head, unsigned version, bool keep_alive,
                                     const ServerOptions& o, Coding coding = Coding::identity);

}  // namespace morvel::http
