#include "api/track_lookup.hpp"

#include "http/api_error.hpp"
#include "state/app_state.hpp"

namespace morvel::api {

namespace db = morvel_core::db;

void track_not_found() { throw http::ApiError(404, "track_not_found", "No track with that id."); }

boost::asio::awaitable<db::Track> find_track(const state::AppState& state, std::string id) {
  // The work captures by reference only: GCC 12 destroys a closure that owns a string twice when it
  // is a temporary inside a co_await expression.
  auto found = co_await state.read([&id](db::Connection& c) { return db::get_track(c, id); });
  if (!found) track_not_found();
  co_return std::move(*found);
}

boost::asio::awaitable<http::Response> track(http::Request& req) {
  const auto& state = req.state<state::AppState>();
  const db::Track found = co_await find_track(state, req.param("id"));
  co_return http::json(nlohmann::ordered_json(found));
}

boost::asio::awaitable<http::Response> track_detail(http::Request& req) {
  const auto& state = req.state<state::AppState>();
  const std::string& id = req.param("id");
  auto detail = co_await state.read([&](db::Connection& c) { return db::track_detail(c, id); });
  if (!detail) track_not_found();
  co_return http::json(nlohmann::ordered_json(*detail));
}

}  // namespace morvel::api
