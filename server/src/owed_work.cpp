#include "owed_work.hpp"

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "async/spawn.hpp"
#include "curation_api/curation_api.hpp"
#include "morvel_core/db.hpp"
#include "morvel_core/log.hpp"
#include "taxonomy_api/retag.hpp"
#include "unix_now.hpp"

namespace morvel {

namespace {

namespace curation = morvel_core::curation;
namespace db = morvel_core::db;
constexpr std::string_view k_component = "morvel";

}  // namespace

boost::asio::awaitable<void> take_up_owed_work(const state::AppState& state, boost::asio::any_io_executor ex,
                                               std::vector<curation::DeleteRequest> disposals) {
  curation_api::finish_disposals(state, ex, std::move(disposals));
  co_await taxonomy_api::resume_retags(state);

  std::vector<curation::OwedTagWrite> owed;
  std::set<std::string> jobs;
  try {
    std::tie(owed, jobs) = co_await state.read([](db::Connection& c) {
      std::set<std::string> running;
      for (auto& j : curation::running_jobs(c)) running.insert(std::move(j.id));
      return std::pair(curation::all_owed_tag_writes(c), std::move(running));
    });
  } catch (const std::exception& e) {
    morvel_core::log::warn(k_component, "couldn't read the tag writes owed since the last stop", {{"error", e.what()}});
    co_return;
  }
  const auto now = unix_now();
  std::map<std::string, std::int64_t> keeps;  // undo token -> when its tags fall due
  std::size_t queued = 0;
  for (auto& w : owed) {
    if (w.job_id && jobs.contains(*w.job_id)) continue;  // its job writes it
    if (w.undo_token && w.due_at > now) {
      keeps.emplace(*w.undo_token, w.due_at);
      continue;
    }
    state.request_tag_write(std::move(w.track_id));
    ++queued;
  }
  for (const auto& [token, due] : keeps) {
    async::spawn_task(ex, curation_api::write_tags_after_undo(state, token, std::chrono::seconds(due - now)),
                      std::string(k_component));
  }
  if (queued + keeps.size() > 0) {
    morvel_core::log::info(k_component, "took up tag writes owed since the last stop",
                           {{"queued", queued}, {"keeps", keeps.size()}});
  }
}

}  // namespace morvel
