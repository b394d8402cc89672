#include "taxonomy_api/retag.hpp"

#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "async/spawn.hpp"
#include "async/timers.hpp"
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
using namespace std::chrono_literals;

// A file found still being written is looked at again this often, until this long after it
// should have settled.
constexpr auto k_settle_poll = 500ms;
constexpr auto k_settle_margin = 2s;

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

// One write of the job; a failure that stays owed is the tag writer's to try again. An error
// thrown by the write counts as a failure (and stays owed: only a write that ends clears it).
boost::asio::awaitable<writer::WriteResult> write_one(const state::AppState& state, const jobs::Job& job,
                                                      const std::string& id,
                                                      const std::vector<std::string>& tags_to_drop) {
  try {
    co_return co_await writer::write_once(state, id, tags_to_drop, {}, false);
  } catch (const std::exception& e) {
    morvel_core::log::error(k_component, "retag write failed", {{"job", job.id}, {"track", id}, {"error", e.what()}});
    writer::WriteResult failed;
    failed.error = e.what();
    failed.retry = true;  // handed to the tag writer, which tries it again after its pause
    co_return failed;
  }
}

// A write that came to an end (written, or failed): counted and told, and a failure that stays
// owed handed to the tag writer, which tries it again after its pause.
boost::asio::awaitable<void> count_write(const state::AppState& state, jobs::Job& job, const std::string& id,
                                         const writer::WriteResult& result) {
  writer::hand_back(state, id, result);
  const bool failed = result.error.has_value();
  job.count(failed);
  if (failed) co_await record_job(state, job, true);
  job.publish(state);
}

// Each write clears the track's owed write; the ids left owed at a stop are the job's rest. A file
// another program is still writing (a copy, a sync; or the job's own write cut off by the last
// stop, just before its record) settles by itself: it is written at the end of the job, once it
// has stopped changing for its folder's settle time, and counts as failed only if it is still
// changing by then.
boost::asio::awaitable<void> retag_task(state::AppState state, jobs::Job job, std::vector<std::string> ids,
                                        std::vector<std::string> tags_to_drop) {
  using clock = std::chrono::steady_clock;
  struct Settling {
    std::string id;
    clock::time_point until;
  };
  std::vector<Settling> settling;
  for (const auto& id : ids) {
    if (state.shutdown->is_set()) co_return;
    const auto result = co_await write_one(state, job, id, tags_to_drop);
    if (result.settling) {
      settling.push_back({id, clock::now() + *result.settling + k_settle_margin});
      continue;
    }
    co_await count_write(state, job, id, result);
  }
  for (const auto& s : settling) {
    writer::WriteResult result;
    do {
      co_await async::sleep_for(k_settle_poll);
      if (state.shutdown->is_set()) co_return;
      result = co_await write_one(state, job, s.id, tags_to_drop);
    } while (result.settling && clock::now() < s.until);
    co_await count_write(state, job, s.id, result);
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
