// The tag writer task: gathers requests, collapses repeats, puts off tracks being played, and
// runs one write at a time.

#include <algorithm>
#include <unordered_map>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/spawn.hpp"
#include "async/timers.hpp"
#include "events/change.hpp"
#include "morvel_core/log.hpp"
#include "writer/writer.hpp"

namespace morvel::writer {
namespace {

namespace asio = boost::asio;
using time_point = Clock::time_point;

constexpr std::string_view k_component = "morvel::writer";

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep_until(time_point t) override { return async::sleep_until(t); }
};

struct Entry {
  time_point due;
  time_point first;
};

// Tells the open views of a run of writes: one "tracks.changed" ("tags") naming the tracks.
// `untold` is left empty.
asio::awaitable<void> tell(const state::AppState& state, std::vector<std::string>& untold) {
  std::vector<std::string> ids;
  ids.swap(untold);
  co_await events::publish_edit(state, std::move(ids), nlohmann::ordered_json::array(), "tags");
}

// The pause before the next try of a write that failed `failures` times in a row.
std::chrono::milliseconds retry_pause(const Timing& timing, int failures) {
  auto pause = timing.retry_first;
  for (int i = 1; i < failures && pause < timing.retry_most; ++i) pause *= 2;
  return std::min(pause, timing.retry_most);
}

asio::awaitable<void> run(state::AppState state, std::shared_ptr<state::TagQueue> rx, std::shared_ptr<Clock> clock,
                          Timing timing, morvel_core::tagwrite::WriteHooks hooks) {
  std::unordered_map<std::string, Entry> pending;
  std::unordered_map<std::string, int> failures;  // in a row, by track
  // A failed write comes due after its pause, or sooner when it was asked for again meanwhile.
  const auto retry = [&](const std::string& id) {
    const auto due = clock->now() + retry_pause(timing, ++failures[id]);
    const auto it = pending.find(id);
    if (it == pending.end()) {
      pending.emplace(id, Entry{due, clock->now()});
    } else {
      it->second.due = std::min(it->second.due, due);
    }
  };
  const auto add = [&](state::TagRequest request) {
    auto id = std::move(request.id);
    if (request.forget) {
      pending.erase(id);
      failures.erase(id);
      return;
    }
    if (request.retry) {
      retry(id);
      return;
    }
    const auto now = clock->now();
    const auto it = pending.find(id);
    const time_point first = it == pending.end() ? now : it->second.first;
    // Written once the requests pause, or when the first one has waited its longest.
    const auto due = std::min(now + timing.coalesce, first + timing.coalesce_most);
    pending.insert_or_assign(std::move(id), Entry{due, first});
  };

  for (;;) {
    if (pending.empty()) {
      auto id = co_await rx->receive();
      if (!id) break;
      add(std::move(*id));
    } else {
      const auto earliest = std::min_element(pending.begin(), pending.end(), [](const auto& a, const auto& b) {
                              return a.second.due < b.second.due;
                            })->second.due;
      auto race = co_await async::first_of(rx->receive(), clock->sleep_until(earliest));
      if (race.first) {
        if (!*race.first) break;  // closed
        add(std::move(**race.first));
      }
    }
    if (state.shutdown->is_set()) break;

    const auto now = clock->now();
    // The tracks written in this run and not yet told: one "tracks.changed" for the run, or for
    // each second of a long one.
    std::vector<std::string> untold;
    time_point first_untold{};
    std::vector<std::string> due;
    for (const auto& [id, entry] : pending) {
      if (entry.due <= now) due.push_back(id);
    }
    for (const auto& id : due) {
      if (state.shutdown->is_set()) co_return;
      auto& entry = pending.at(id);
      const auto now_each = clock->now();
      if (state.is_streaming(id) && now_each - entry.first < timing.streaming_limit) {
        entry.due = now_each + timing.put_off;
        continue;
      }
      pending.erase(id);
      try {
        const auto result = co_await write_once(state, id, {}, hooks, true);
        if (result.retry) {
          retry(id);
        } else {
          failures.erase(id);
        }
        if (result.changed) {
          if (untold.empty()) first_untold = clock->now();
          untold.push_back(id);
        }
      } catch (const std::exception& e) {
        morvel_core::log::error(k_component, "tag write broke off", {{"track", id}, {"error", e.what()}});
        retry(id);
      }
      if (!untold.empty() && clock->now() - first_untold >= timing.news_most) co_await tell(state, untold);
    }
    if (!untold.empty()) co_await tell(state, untold);
  }
}

// The queue closes when the server shuts down, which ends the task at its next wake-up.
asio::awaitable<void> close_on_shutdown(std::shared_ptr<async::Flag> shutdown, std::shared_ptr<state::TagQueue> rx) {
  co_await shutdown->wait();
  rx->close();
}

}  // namespace

std::shared_ptr<Clock> steady_clock() { return std::make_shared<SteadyClock>(); }

void spawn(const asio::any_io_executor& ex, const state::AppState& state, std::shared_ptr<state::TagQueue> rx,
           std::shared_ptr<Clock> clock, Timing timing, morvel_core::tagwrite::WriteHooks hooks) {
  async::spawn_task(ex, close_on_shutdown(state.shutdown, rx), std::string(k_component));
  async::spawn_task(ex, run(state, std::move(rx), std::move(clock), timing, std::move(hooks)),
                    std::string(k_component));
}

}  // namespace morvel::writer
