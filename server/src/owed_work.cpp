/*
 * Works through a plan made beforehand, handing each kind of owed work to the part of the server
 * that normally does it. Disposals and finished jobs come first, then the resumed retags are
 * awaited, and only then are tag writes requested and the delayed ones spawned. The lists with
 * their own consumer are moved out of the plan, which is taken by value for that.
 */
#include "owed_work.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "async/spawn.hpp"
#include "curation_api/curation_api.hpp"
#include "jobs/registry.hpp"
#include "morvel_core/log.hpp"
#include "taxonomy_api/retag.hpp"
#include "unix_now.hpp"

namespace morvel {

namespace {

namespace curation = morvel_core::curation;
constexpr std::string_view k_component = "morvel";

// A job that finished before the stop answers for the rest of its time, counted from its end.
void restore_finished_jobs(const state::AppState& state, const std::vector<curation::FinishedJob>& finished,
                           std::int64_t now) {
  // Stored finish times are Unix seconds while the registry counts on the steady clock, so each
  // job's age is carried over instead: one that finished 600 s ago gets `steady_now` minus 600 s.
  const auto steady_now = jobs::Registry::Clock::now();
  state.jobs->with([&](jobs::Registry& registry) {
    for (const auto& f : finished) {
      jobs::Job job{f.job.id, f.job.kind, "running", f.job.total, f.job.total, f.job.failed, std::nullopt};
      job.finish();
      // `restore` rather than `put`, which would stamp the finish with the present and start the
      // full time again. A finish time ahead of the clock counts as age 0.
      registry.restore(job, steady_now - std::chrono::seconds(std::max<std::int64_t>(0, now - f.finished_at)));
    }
  });
}

}  // namespace

boost::asio::awaitable<void> take_up_owed_work(const state::AppState& state, boost::asio::any_io_executor ex,
                                               curation::OwedPlan plan) {
  for (const auto& s : plan.set_aside) {
    morvel_core::log::warn(k_component, "set aside an owed row that can't be read",
                           {{"table", s.source}, {"key", s.key}, {"problem", s.problem}});
  }
  const auto now = unix_now();
  curation_api::finish_disposals(state, ex, std::move(plan.disposals));
  restore_finished_jobs(state, plan.finished_jobs, now);
  co_await taxonomy_api::resume_retags(state, std::move(plan.jobs));
  const auto queued = plan.writes.size();
  for (auto& id : plan.writes) state.request_tag_write(std::move(id));
  for (const auto& [token, due] : plan.keeps) {
    // A keep due in 30 s waits 30 s; one already overdue waits 0 s instead of a negative time.
    async::spawn_task(ex,
                      curation_api::write_tags_after_undo(state, token,
                                                          std::chrono::seconds(std::max<std::int64_t>(0, due - now))),
                      std::string(k_component));
  }
  if (queued + plan.keeps.size() > 0) {
    morvel_core::log::info(k_component, "took up tag writes owed since the last stop",
                           {{"queued", queued}, {"keeps", plan.keeps.size()}});
  }
}

}  // namespace morvel
