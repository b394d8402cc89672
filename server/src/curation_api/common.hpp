#pragma once
// Small helpers shared by the curation endpoints.

#include <chrono>
#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/timers.hpp"
#include "state/app_state.hpp"
#include "unix_now.hpp"

namespace morvel::curation_api {

inline constexpr std::string_view k_component = "morvel::curation_api";

// Sleeps for `d`; false when the server began shutting down first.
inline boost::asio::awaitable<bool> sleep_unless_shutdown(const state::AppState& state,
                                                          std::chrono::steady_clock::duration d) {
  if (state.shutdown->is_set()) co_return false;
  auto race = co_await async::first_of(async::sleep_for(d), state.shutdown->wait());
  co_return !race.second.has_value() && !state.shutdown->is_set();
}

}  // namespace morvel::curation_api
