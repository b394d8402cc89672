#pragma once
// Sending a stored file's bytes on a connection: the kernel copies them from the page cache to the
// socket (sendfile), so nothing passes through the server's memory or the blocking pool.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/response.hpp"
#include "http/server_impl.hpp"

namespace morvel::http {

// Sends f.length bytes of the file from f.offset on the connection's own loop. A full socket is
// waited for (the client's pace sets ours); a client that takes no byte for `o.io_timeout` is cut
// off, one that reads slowly never is; the connection's cancellation ends the wait. Throws when the
// client is gone, the time-out passed, or the file ended early (it shrank while being sent: the
// promised length can't be kept, so the connection must be dropped rather than padded).
asio::awaitable<void> send_file(Connection& c, const FileBody& f, const ServerOptions& o);

// A file answer whole: `head` (its head as it goes on the wire), then, when `body` is given, the
// file's bytes as send_file sends them, the head leaving in the same segment as the first of them.
asio::awaitable<void> send_file_answer(Connection& c, std::string_view head, const FileBody* body,
                                       const ServerOptions& o);

}  // namespace morvel::http
