#pragma once
// Sending a stored file's bytes on a connection: the kernel copies them from the page cache to the
// socket (sendfile), so nothing passes through the server's memory or the blocking pool.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/response.hpp"
#include "http/server_impl.hpp"

namespace morvel::http {

// A file answer whole: `head` (its head as it goes on the wire), then, when `body` is given,
// body->length bytes of the file from body->offset, the head leaving in the same segment as the
// first of them. A full socket is waited for (the client's pace sets ours); a client that takes no
// byte for `o.io_timeout` is cut off, one that reads slowly never is; the connection's cancellation
// ends the wait. Throws when the client is gone, the time-out passed, or the file ended early (it
// shrank while being sent: the promised length can't be kept, so the connection must be dropped
// rather than padded). Sent on the connection's own loop, by its writer.
asio::awaitable<void> send_file_answer(Connection& c, std::string_view head, const FileBody* body,
                                       const ServerOptions& o);

}  // namespace morvel::http
