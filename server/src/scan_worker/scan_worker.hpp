#pragma once
// The scan worker: takes folder names from the scan queue, lets a burst of requests settle for
// 2 s, then scans each named folder once, one after another, on the blocking pool. It keeps each
// folder's latest report for the folders endpoint, publishes "tracks.changed" when a scan changed
// something, and queues a folder again after its settle time when files were still being written.

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "state/app_state.hpp"

namespace morvel::scan_worker {

// Queues every configured folder (configuration order) and starts the task on `ex`. The task ends
// when the queue closes or the shutdown flag is set; a failure in one pass is logged and the loop
// goes on.
void spawn(const boost::asio::any_io_executor& ex, const state::AppState& state, std::shared_ptr<state::NameQueue> rx);

// Scans one folder now (a name that is no configured folder is ignored), stores its report and
// publishes; a settling folder is queued again after its settle_seconds + 1 s.
boost::asio::awaitable<void> scan_one(const state::AppState& state, const std::string& name);

}  // namespace morvel::scan_worker
