#pragma once
// The job registry: each job's latest published copy by id. A running job stays; a finished one
// stays readable for `keep` after it finished (long enough for a client that missed the last
// event to read the outcome), then leaves.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

#include "jobs/job.hpp"

namespace morvel::jobs {

class Registry {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds k_default_keep{3600};

  explicit Registry(Clock::duration keep = k_default_keep) : keep_(keep) {}

  // Stores the copy in place of any earlier one (a finished job's time is taken on its first
  // finished copy), then lets the finished jobs whose time is up go.
  void put(const Job& job, Clock::time_point now);
  // Stores the copy of a job that finished at `finished_at` (before a restart): it stays readable
  // for the rest of its time.
  void restore(const Job& job, Clock::time_point finished_at);
  // The latest copy, or nothing when there is none or its time is up.
  std::optional<Job> find(const std::string& id, Clock::time_point now) const;
  // Drops the finished jobs whose time is up; returns how many went.
  std::size_t prune(Clock::time_point now);
  std::size_t size() const { return entries_.size(); }
  // Whether any job has not finished yet.
  bool any_running() const;

 private:
  struct Entry {
    Job job;
    std::optional<Clock::time_point> finished_at;
  };
  bool expired(const Entry& e, Clock::time_point now) const { return e.finished_at && now - *e.finished_at >= keep_; }

  Clock::duration keep_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace morvel::jobs
