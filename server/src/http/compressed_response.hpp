#pragma once
// Writing an answer compressed as it goes out: the length is known only at the end, so the body is
// chunked.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/compress.hpp"
#include "http/connection.hpp"
#include "http/wire.hpp"

namespace morvel::http {

// Writes head `h` and `body` compressed with `coding` (the head alone for a HEAD request).
asio::awaitable<void> write_compressed_response(Connection& c, bhttp::response_header<>&& h, std::string_view body,
                                                Coding coding, bool head, bool keep_alive, const ServerOptions& o);

}  // namespace morvel::http
