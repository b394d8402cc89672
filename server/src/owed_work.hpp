#pragma once
// Taking up at start the work that the last stop left owed in the database, as planned by
// `morvel_core::curation::plan_owed_work`.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "morvel_core/curation/owed_plan.hpp"
#include "state/app_state.hpp"

namespace morvel {

// Logs each row set aside (once: it has left its table); disposals cut off by the stop go on at
// once with their own delete settings; jobs finished within the hour answer again; retag jobs go
// on under their ids; a keep's tags wait out the rest of its window; every other owed tag write
// goes to the tag writer (which gathers and puts off as usual). Run once the tag writer is there.
boost::asio::awaitable<void> take_up_owed_work(const state::AppState& state, boost::asio::any_io_executor ex,
                                               morvel_core::curation::OwedPlan plan);

}  // namespace morvel
