// The automatic export: a task that waits for changes on the event channel and for the deadline
// that the schedule sets, and runs one export when the deadline passes.

#include <chrono>
#include <exception>
#include <utility>
#include <variant>

#include "async/spawn.hpp"
#include "async/timers.hpp"
#include "rekordbox_api/rekordbox_api.hpp"
#include "rekordbox_api/schedule.hpp"
#include "state/app_state.hpp"

namespace morvel::rekordbox_api {

namespace {

using Receiver = async::Broadcast<events::Event>::Receiver;
using Received = std::variant<events::Event, async::Lagged, async::Closed>;

boost::asio::awaitable<void> auto_export(state::AppState state, Receiver rx) {
  const std::chrono::seconds delay(state.config->rekordbox.debounce_seconds);
  Schedule schedule = at_start(Clock::now(), delay);
  for (;;) {
    if (schedule.deadline && Clock::now() >= *schedule.deadline) {
      schedule = Schedule{};
      try {
        co_await export_now(state);
      } catch (const std::exception&) {
        // Recorded in the export state and logged; the next change tries again.
      }
      continue;
    }
    std::optional<Received> got;
    if (schedule.deadline) {
      auto race = co_await async::first_of(rx.receive(), async::sleep_until(*schedule.deadline));
      got = std::move(race.first);
    } else {
      got = co_await rx.receive();
    }
    if (!got) continue;  // the deadline passed
    if (std::holds_alternative<async::Closed>(*got)) co_return;
    const bool change = std::holds_alternative<async::Lagged>(*got) ||
                        is_change(std::get<events::Event>(*got).kind());
    if (change) schedule = after_change(schedule, Clock::now(), delay);
  }
}

}  // namespace

void spawn(const state::AppState& state, const boost::asio::any_io_executor& ex) {
  if (!state.config->rekordbox.auto_export) return;
  async::spawn_task(ex, auto_export(state, state.events->subscribe()), "morvel::rekordbox_api");
}

}  // namespace morvel::rekordbox_api
