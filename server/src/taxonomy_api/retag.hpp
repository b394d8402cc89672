#pragma once
// The retag job's task: writes the tags of each track again, one after another.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "jobs/job.hpp"
#include "morvel_core/curation/owed_plan.hpp"

namespace morvel::state {
class AppState;
}

namespace morvel::taxonomy_api {

// Starts the task on the caller's executor and returns at once. Each track is written with the
// tag-write permit held (`writer::write_once`), dropping `tags_to_drop` from its Comment; the job
// is published after each track and once more with its final status. A file still being written
// by another program is written at the end, once it has settled. Ends early at shutdown.
boost::asio::awaitable<void> start_retag(const state::AppState& state, jobs::Job job, std::vector<std::string> ids,
                                         std::vector<std::string> tags_to_drop);

// At start: each retag job that the last stop cut off goes on under its id with the tracks it still
// owes (the labels each drops are owed with it), counted from where it was.
boost::asio::awaitable<void> resume_retags(const state::AppState& state,
                                           std::vector<morvel_core::curation::ResumedJob> resumed);

}  // namespace morvel::taxonomy_api
