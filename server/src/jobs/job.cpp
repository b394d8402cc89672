/*
 * Carries a job from start to final status. Counting and finishing change only the caller's own
 * object, so clients see progress only when publish is called again.
 */
#include "jobs/job.hpp"

#include <fmt/format.h>

#include "jobs/registry.hpp"
#include "morvel_core/ids.hpp"
#include "state/app_state.hpp"

namespace morvel::jobs {

Job Job::start(const state::AppState& state, std::string kind, std::uint32_t total) {
  Job job;
  job.id = morvel_core::ids::new_id();
  job.kind = std::move(kind);
  job.status = total > 0 ? "running" : "done";
  job.total = total;
  job.publish(state);
  return job;
}

void Job::publish(const state::AppState& state) const {
  // The registry first: a client that reads the job after the event never sees an older state.
  state.jobs->with([&](Registry& registry) { registry.put(*this, Registry::Clock::now()); });
  state.publish(events::Event::job_progress(*this));
}

// A failed item raises both counters: three items with one failure give done 3 and failed 1.
void Job::count(bool item_failed) {
  if (item_failed) ++failed;
  ++done;
}

// Only `failed` decides the status; `done` is not compared with `total`.
void Job::finish() {
  if (failed == 0) {
    status = "done";
    message.reset();
  } else {
    status = "failed";
    message = fmt::format("{} files couldn't be written", failed);
  }
}

void to_json(nlohmann::ordered_json& j, const Job& job) {
  j = nlohmann::ordered_json::object();
  j["id"] = job.id;
  j["kind"] = job.kind;
  j["status"] = job.status;
  j["done"] = job.done;
  j["total"] = job.total;
  j["failed"] = job.failed;
  // Both branches are JSON values, so the key is present even without a message.
  j["message"] = job.message ? nlohmann::ordered_json(*job.message) : nlohmann::ordered_json(nullptr);
}

}  // namespace morvel::jobs
