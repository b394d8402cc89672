#include "taxonomy_api/retag.hpp"

#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "async/spawn.hpp"
#include "morvel_core/curation.hpp"
#include "morvel_core/db.hpp"
#include "morvel_core/log.hpp"
#include "state/app_state.hpp"
#include "taxonomy_api/editing.hpp"
#include "writer/writer.hpp"

namespace morvel::taxonomy_api {

namespace {

namespace curation = morvel_core::curation;
namespace db = morvel_core::db;

// The job's record follows its failures and its end; a record that can't be made only costs the
// count after a restart.
boost::asio::awaitable<void> record_job(const state::AppState& state, const jobs::Job& job, bool failed) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  try {
    co_await state.db([&](db::Connection& c) {
      if (failed) curation::note_job_failure(c, job.id);
      if (job.status != "running") curation::note_job_finished(c, job.id, job.status, now);
    });
  } catch (const std::exception& e) {
    morvel_core::log::warn(k_component, "couldn't record the retag job's progress",
                           {{"job", job.id}, {"error", e.what()}});
  }
}

// Each write clears the track's owed write; the ids left owed at a stop are the job's rest.
boost::asio::awaitable<void> retag_task(state::AppState state, jobs::Job job, std::vector<std::string> ids,
                                        std::vector<std::string> tags_to_drop) {
  for (auto& id : ids) {
    if (state.shutdown->is_set()) co_return;
    bool failed = false;
    try {
      failed = (co_await writer::write_now(state, std::move(id), tags_to_drop)).has_value();
    } catch (const std::exception& e) {
      morvel_core::log::error(k_component, "retag write failed", {{"job", job.id}, {"error", e.what()}});
      failed = true;
    }
    job.count(failed);
    if (failed) co_await record_job(state, job, true);
    job.publish(state);
  }
  job.finish();
  co_await record_job(state, job, false);
  job.publish(state);
}

}  // namespace

boost::asio::awaitable<void> resume_retags(const state::AppState& state, std::vector<curation::ResumedJob> resumed) {
  for (auto& r : resumed) {
    const auto left = static_cast<std::uint32_t>(r.tracks.size());
    jobs::Job job{r.job.id,      r.job.kind,  "running", r.job.total > left ? r.job.total - left : 0,
                  r.job.total, r.job.failed, std::nullopt};
    morvel_core::log::info(k_component, "finishing a retag job cut off by the last stop",
                           {{"job", job.id}, {"left", left}});
    job.publish(state);
    co_await start_retag(state, std::move(job), std::move(r.tracks), {});
  }
}

boost::asio::awaitable<void> start_retag(const state::AppState& state, jobs::Job job, std::vector<std::string> ids,
                                         std::vector<std::string> tags_to_drop) {
  const auto ex = co_await boost::asio::this_coro::executor;
  async::spawn_task(ex, retag_task(state, std::move(job), std::move(ids), std::move(tags_to_drop)),
                    std::string(k_component));
}

}  // namespace morvel::taxonomy_api
