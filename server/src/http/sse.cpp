/*
 * Turns a source of messages into an endless response body: each round waits for the source or the
 * keep-alive timer, whichever is first, and writes one piece before asking again.
 */
#include "http/sse.hpp"

#include "async/timers.hpp"

namespace morvel::http {

std::string sse_message(std::string_view data) {
  std::string out;
  // The 8 covers "data: " and two line ends, exact for data of one line.
  out.reserve(data.size() + 8);
  std::size_t pos = 0;
  for (;;) {
    // "a\nb" becomes "data: a\ndata: b\n\n", and empty data still gives one "data: " line.
    const std::size_t nl = data.find('\n', pos);
    out += "data: ";
    out += data.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    out += '\n';
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  out += '\n';
  return out;
}

Response sse(SseSource next, std::chrono::steady_clock::duration keep_alive) {
  Response r;
  r.headers.add("Content-Type", "text/event-stream");
  r.headers.add("Cache-Control", "no-cache");
  r.body = StreamBody{[next = std::move(next), keep_alive](BodyWriter& out) -> boost::asio::awaitable<void> {
    for (;;) {
      auto got = co_await async::first_of(next(), async::sleep_for(keep_alive));
      if (got.first) {
        // The outer optional says the source finished before the timer, the inner one whether it
        // had a message.
        if (!*got.first) co_return;
        co_await out.write(sse_message(**got.first));
      } else {
        co_await out.write(":\n\n");
      }
    }
  }};
  return r;
}

}  // namespace morvel::http
