#include "taxonomy_api/retag.hpp"

#include <boost/asio/this_coro.hpp>

#include "async/spawn.hpp"
#include "morvel_core/log.hpp"
#include "state/app_state.hpp"
#include "taxonomy_api/editing.hpp"
#include "writer/writer.hpp"

namespace morvel::taxonomy_api {

namespace {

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
    job.publish(state);
  }
  job.finish();
  job.publish(state);
}

}  // namespace

boost::asio::awaitable<void> start_retag(const state::AppState& state, jobs::Job job, std::vector<std::string> ids,
                                         std::vector<std::string> tags_to_drop) {
  const auto ex = co_await boost::asio::this_coro::executor;
  async::spawn_task(ex, retag_task(state, std::move(job), std::move(ids), std::move(tags_to_drop)),
                    std::string(k_component));
}

}  // namespace morvel::taxonomy_api
