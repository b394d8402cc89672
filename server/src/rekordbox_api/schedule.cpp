/*
 * Computes export deadlines purely from the times passed in; a 5 s delay at start still gives 10
 * s.
 */
#include "rekordbox_api/schedule.hpp"

#include <algorithm>

namespace morvel::rekordbox_api {

Schedule at_start(Clock::time_point now, std::chrono::seconds delay) {
  return Schedule{now, now + std::max(delay, std::chrono::seconds(k_first_export_at_least))};
}

Schedule after_change(const Schedule& s, Clock::time_point now, std::chrono::seconds delay) {
  const Clock::time_point first = s.first_change.value_or(now);
  // With a 30 s delay and a first change at 0 s, a change at 100 s gives min(130, 120), so 120 s.
  return Schedule{first, std::min(now + delay, first + k_longest_wait)};
}

bool is_change(events::EventKind kind) {
  switch (kind) {
    case events::EventKind::track_updated:
    case events::EventKind::tracks_changed:
    case events::EventKind::batch_created:
    case events::EventKind::taxonomy_updated:
      return true;
    default:
      return false;
  }
}

}  // namespace morvel::rekordbox_api
