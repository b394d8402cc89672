// When the automatic export runs, replayed over tables of event times.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "rekordbox_api/schedule.hpp"

namespace {

using namespace morvel::rekordbox_api;
using morvel::events::EventKind;

// An event at a millisecond after start; no kind stands for a notice that events were missed.
struct At {
  int ms = 0;
  std::optional<EventKind> kind;
};

// The milliseconds after start at which exports run, as the task does it: an export runs when the
// deadline passes before the next event and clears the schedule; events move it.
std::vector<int> exports(int delay, const std::vector<At>& events, int until) {
  const Clock::time_point start{};
  const auto at = [&](int ms) { return start + std::chrono::milliseconds(ms); };
  const std::chrono::seconds d(delay);
  std::vector<int> out;
  Schedule s = at_start(start, d);
  const auto run_due = [&](Clock::time_point now) {
    if (s.deadline && *s.deadline <= now) {
      out.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*s.deadline - start).count()));
      s = Schedule{};
    }
  };
  for (const At& e : events) {
    run_due(at(e.ms));
    if (!e.kind || is_change(*e.kind)) s = after_change(s, at(e.ms), d);
  }
  run_due(at(until));
  return out;
}

// Events every `step` seconds from `from` to `to`.
std::vector<At> every(int from, int to, int step, EventKind kind = EventKind::track_updated) {
  std::vector<At> out;
  for (int t = from; t <= to; t += step) out.push_back({t * 1000, kind});
  return out;
}

constexpr int s(int seconds) { return seconds * 1000; }

TEST(RekordboxSchedule, ExportTimesFollowTheDelayAndTheLongestWait) {
  struct Case {
    std::string name;
    int delay;
    std::vector<At> events;
    std::vector<int> expected;  // milliseconds after start
  };
  // 200 changes within 2 s, one every 10 ms, with a delay of 1 s.
  std::vector<At> burst;
  for (int i = 0; i < 200; ++i) burst.push_back({s(20) + 10 * i, i % 2 ? EventKind::tracks_changed : EventKind::track_updated});
  const std::vector<Case> cases = {
      {"default delay, no activity", 15, {}, {s(15)}},
      {"short delay: first export after 10 s", 3, {}, {s(10)}},
      {"long delay", 600, {}, {s(600)}},
      {"a change during start-up moves the first export", 15, {{s(5), EventKind::tracks_changed}}, {s(20)}},
      {"start-up counts as the first change", 100, {{s(30), EventKind::batch_created}}, {s(120)}},
      {"a steady stream is cut off 120 s after its first change", 15, every(20, 300, 10),
       {s(15), s(140), s(260), s(315)}},
      {"progress, errors and our own event don't move it", 15,
       {{s(5), EventKind::job_progress}, {s(12), EventKind::rekordbox_exported}, {s(14), EventKind::tag_error}},
       {s(15)}},
      {"every kind of change counts", 15,
       {{s(20), EventKind::track_updated}, {s(40), EventKind::tracks_changed}, {s(60), EventKind::batch_created},
        {s(80), EventKind::taxonomy_updated}},
       {s(15), s(35), s(55), s(75), s(95)}},
      {"missed events count as a change", 15, {{s(12), std::nullopt}}, {s(27)}},
      {"a burst of 200 changes gives one export", 1, burst, {s(10), s(20) + 1990 + 1000}},
      {"no change after an export: no further export", 15, {{s(40), EventKind::config_error}}, {s(15)}},
  };
  for (const auto& c : cases) EXPECT_EQ(exports(c.delay, c.events, s(2000)), c.expected) << c.name;
}

}  // namespace
