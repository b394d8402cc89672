#pragma once
// Upkeep over a long run: the records of finished work (transfers, tag-write attempts) and
// finished jobs are let go once nothing reads them, and the heap's free memory is given back, at
// start and then every few minutes.

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "state/app_state.hpp"

namespace morvel::upkeep {

// How long the records of finished work stay: far longer than any undo window (at most 302 s).
inline constexpr std::chrono::hours k_records_kept{1};
// How often the upkeep runs.
inline constexpr std::chrono::minutes k_interval{10};

// One pass: prunes the records made before now - k_records_kept and the finished jobs whose time
// is up, then gives the heap's free memory back. A database failure is logged; the next pass
// tries again.
boost::asio::awaitable<void> tidy(const state::AppState& state);

// Runs a pass at once and then every k_interval until the shutdown.
void spawn(const boost::asio::any_io_executor& ex, const state::AppState& state);

}  // namespace morvel::upkeep
