#pragma once
// When the automatic export runs: a pure rule over event times, kept apart from the task so that
// it can be checked with a table of times. Each change moves the export to `delay` from now, but
// never later than 120 s after the first change not yet exported; at start the start itself
// counts as that change, and the first export waits at least 10 s.

#include <chrono>
#include <optional>

#include "events/event.hpp"

namespace morvel::rekordbox_api {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds k_first_export_at_least{10};
inline constexpr std::chrono::seconds k_longest_wait{120};

struct Schedule {
  std::optional<Clock::time_point> first_change;  // of the changes not yet exported
  std::optional<Clock::time_point> deadline;      // of the next export

  bool operator==(const Schedule&) const = default;
};

// The schedule at start: the first export after max(delay, 10 s).
Schedule at_start(Clock::time_point now, std::chrono::seconds delay);
// The schedule after a change (or a notice that events were missed) at `now`.
Schedule after_change(const Schedule& s, Clock::time_point now, std::chrono::seconds delay);
// Whether an event moves the export: changes of tracks, batches and the taxonomy.
bool is_change(events::EventKind kind);

}  // namespace morvel::rekordbox_api
