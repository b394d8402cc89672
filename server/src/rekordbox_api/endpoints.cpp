// GET /api/rekordbox, POST /api/rekordbox/export and POST /api/rekordbox/reloaded.

#include <chrono>
#include <exception>

#include "rekordbox_api/rekordbox_api.hpp"
#include "state/app_state.hpp"

namespace morvel::rekordbox_api {

namespace {

// Asks `status_of` anew for each reply, so the body shows the state after any export the handler
// has just awaited. A database failure there is not caught here.
boost::asio::awaitable<http::Response> status_reply(const state::AppState& state) {
  co_return http::json(nlohmann::ordered_json(co_await status_of(state)));
}

// An export whose failure is already in the export state, where the reply shows it.
boost::asio::awaitable<void> export_quietly(const state::AppState& state) {
  try {
    co_await export_now(state);
  } catch (const std::exception&) {
  }
}

}  // namespace

boost::asio::awaitable<http::Response> status(http::Request& req) {
  co_return co_await status_reply(req.state<state::AppState>());
}

// Replies with the status whether or not the export succeeded; a failure shows as the status's
// `error`.
boost::asio::awaitable<http::Response> export_(http::Request& req) {
  const auto& state = req.state<state::AppState>();
  co_await export_quietly(state);
  co_return co_await status_reply(state);
}

boost::asio::awaitable<http::Response> reloaded(http::Request& req) {
  const auto& state = req.state<state::AppState>();
  // Wall-clock seconds, since the mark is kept in the database and a steady clock's readings mean
  // nothing after a reboot.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Stored before the export, because the document reads this mark to choose the tracks changed
  // since.
  co_await state.db([now](morvel_core::db::Connection& c) { morvel_core::rekordbox::set_reloaded_at(c, now); });
  co_await export_quietly(state);
  co_return co_await status_reply(state);
}

}  // namespace morvel::rekordbox_api
