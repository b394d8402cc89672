/*
 * Keeps job copies in a hash map and judges each by one optional finish time. `find` and `prune`
 * share the same expiry test, so an expired copy is hidden even before it is erased.
 */
#include "jobs/registry.hpp"

#include <algorithm>

namespace morvel::jobs {

void Registry::put(const Job& job, Clock::time_point now) {
  auto& entry = entries_[job.id];
  entry.job = job;
  if (job.status == "running") {
    entry.finished_at.reset();
  } else if (!entry.finished_at) {
    // Later finished copies keep the first time: finished at 100 s and put again at 500 s, a job
    // still expires at 3700 s with the default hour.
    entry.finished_at = now;
  }
  prune(now);
}

void Registry::restore(const Job& job, Clock::time_point finished_at) {
  entries_[job.id] = Entry{job, finished_at};
}

std::optional<Job> Registry::find(const std::string& id, Clock::time_point now) const {
  const auto it = entries_.find(id);
  if (it == entries_.end() || expired(it->second, now)) return std::nullopt;
  return it->second.job;
}

std::size_t Registry::prune(Clock::time_point now) {
  return std::erase_if(entries_, [&](const auto& item) { return expired(item.second, now); });
}

bool Registry::any_running() const {
  return std::any_of(entries_.begin(), entries_.end(), [](const auto& item) { return item.second.job.status == "running"; });
}

}  // namespace morvel::jobs
