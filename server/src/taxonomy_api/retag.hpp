#pragma once
// The retag job's task: writes the tags of each track again, one after another.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "jobs/job.hpp"

namespace morvel::state {
class AppState;
}

namespace morvel::taxonomy_api {

// Starts the task on the caller's executor and returns at once. Each track is written with the
// tag-write permit held (`writer::write_now`), dropping `tags_to_drop` from its Comment; the job
// is published after each track and once more with its final status. Ends early at shutdown.
boost::asio::awaitable<void> start_retag(const state::AppState& state, jobs::Job job, std::vector<std::string> ids,
                                         std::vector<std::string> tags_to_drop);

}  // namespace morvel::taxonomy_api
