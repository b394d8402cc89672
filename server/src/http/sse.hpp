#pragma once
// Server-sent events: status 200, "text/event-stream", "no-cache", kept open. Each message is
// written as "data: <text>" lines and an empty line; after `keep_alive` without a message the
// comment ":" is sent, again after each further quiet period. The stream ends when the source
// returns nullopt (or the client goes away).

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/response.hpp"

namespace morvel::http {

// The next message's data, or nullopt to end the stream. It is cancelled (and must consume
// nothing when cancelled) whenever the keep-alive period passes first.
using SseSource = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

Response sse(SseSource next, std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(20));

// One message in the wire format (a line break inside the data starts another "data: " line).
std::string sse_message(std::string_view data);

}  // namespace morvel::http
