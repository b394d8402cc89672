/*
 * Gives each client its own subscription to the broadcast channel and turns it into a server-sent
 * event stream. The callback yields one JSON text per call, and an empty optional ends the stream,
 * on shutdown or when the channel closes.
 */
#include "events/stream.hpp"

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "async/timers.hpp"
#include "http/sse.hpp"
#include "state/app_state.hpp"

namespace morvel::events {

namespace {
constexpr auto k_keep_alive = std::chrono::seconds(20);
}

http::Response open_stream(const state::AppState& state, std::chrono::steady_clock::duration keep_alive) {
  using Receiver = async::Broadcast<Event>::Receiver;
  // Subscribed before the response starts: nothing sent earlier is replayed.
  auto rx = std::make_shared<Receiver>(state.events->subscribe());
  auto shutdown = state.shutdown;
  // Held by pointer because the lambda's call operator is const and couldn't change a bool
  // captured by value.
  auto turn = std::make_shared<bool>(false);
  return http::sse(
      [rx, shutdown, turn]() -> boost::asio::awaitable<std::optional<std::string>> {
        // The two sources take turns going first, so a busy channel never holds up the end.
        *turn = !*turn;
        // If shutdown is set while events are queued, at most one more goes out: a call that skips
        // this check sends it, and the next call ends here.
        if (*turn && shutdown->is_set()) co_return std::nullopt;
        if (auto ready = rx->try_receive()) {
          if (auto* e = std::get_if<Event>(&*ready)) co_return e->json();
          // This client fell behind and lost events, so it gets the plain event and reloads.
          if (std::holds_alternative<async::Lagged>(*ready)) co_return Event::tracks_changed().json();
          co_return std::nullopt;
        }
        if (shutdown->is_set()) co_return std::nullopt;
        auto got = co_await async::first_of(rx->receive(), shutdown->wait());
        // Shutdown wins even if an event arrived with it.
        if (got.second || !got.first) co_return std::nullopt;
        if (auto* e = std::get_if<Event>(&*got.first)) co_return e->json();
        if (std::holds_alternative<async::Lagged>(*got.first)) co_return Event::tracks_changed().json();
        co_return std::nullopt;  // the channel closed
      },
      keep_alive);
}

boost::asio::awaitable<http::Response> stream(http::Request& req) {
  co_return open_stream(req.state<state::AppState>(), k_keep_alive);
}

}  // namespace morvel::events
