#pragma once
// Taking up at start the work that the last stop left owed in the database.

#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "morvel_core/curation/owed.hpp"
#include "state/app_state.hpp"

namespace morvel {

// Disposals cut off by the stop go on at once with their own delete settings; retag jobs go on
// under their ids; a keep's tags still in their window wait out the rest of it; every other owed
// tag write goes to the tag writer (which gathers and puts off as usual). Run once the tag writer
// is there; a failure to read is logged, and the work stays owed for the next start.
boost::asio::awaitable<void> take_up_owed_work(const state::AppState& state, boost::asio::any_io_executor ex,
                                               std::vector<morvel_core::curation::DeleteRequest> disposals);

}  // namespace morvel
