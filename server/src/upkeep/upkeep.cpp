/*
 * One coroutine loops over upkeep passes and sleeps between them; within a pass, the database and
 * the job registry are pruned before the heap is trimmed, so memory they free can go back too.
 */
#include "upkeep/upkeep.hpp"

#include <ctime>

#include "async/blocking.hpp"
#include "async/flag.hpp"
#include "async/spawn.hpp"
#include "async/timers.hpp"
#include "morvel_core/curation/pruning.hpp"
#include "morvel_core/log.hpp"
#include "upkeep/heap.hpp"

namespace morvel::upkeep {
namespace {

namespace asio = boost::asio;
namespace log = morvel_core::log;
constexpr std::string_view k_component = "morvel::upkeep";

// Takes the state by value: the coroutine's frame then owns it for as long as the loop runs, while
// tidy only borrows it.
asio::awaitable<void> run(state::AppState state) {
  for (;;) {
    co_await tidy(state);
    if (state.shutdown->is_set()) co_return;
    // Racing the sleep against the flag lets a shutdown end the wait early instead of after up to
    // ten minutes.
    auto race = co_await async::first_of(async::sleep_for(k_interval), state.shutdown->wait());
    if (race.second.has_value() || state.shutdown->is_set()) co_return;
  }
}

}  // namespace

asio::awaitable<void> tidy(const state::AppState& state) {
  // One hour becomes 3600 s, so at time 10000 the cutoff is 6400.
  const std::int64_t before =
      static_cast<std::int64_t>(std::time(nullptr)) - std::chrono::seconds(k_records_kept).count();
  // Caught here, a database error neither skips the steps below nor ends the loop in run.
  try {
    const auto pruned =
        co_await state.db([&](morvel_core::db::Connection& c) { return morvel_core::curation::prune_records(c, before); });
    if (pruned.transfers + pruned.tag_writes + pruned.jobs > 0) {
      log::debug(k_component, "pruned the records of finished work",
                 {{"transfers", pruned.transfers}, {"tag_writes", pruned.tag_writes}, {"jobs", pruned.jobs}});
    }
  } catch (const std::exception& e) {
    log::warn(k_component, "couldn't prune the records of finished work", {{"error", e.what()}});
  }
  state.jobs->with([](jobs::Registry& registry) { registry.prune(jobs::Registry::Clock::now()); });
  co_await async::blocking([] { give_back_heap(); });
}

void spawn(const asio::any_io_executor& ex, const state::AppState& state) {
  async::spawn_task(ex, run(state), std::string(k_component));
}

}  // namespace morvel::upkeep
