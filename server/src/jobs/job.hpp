#pragma once
// Background work that a request starts and whose progress clients follow: the job document, its
// start and its publication (into the job registry, then as a "job.progress" event).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvel::state {
class AppState;
}

namespace morvel::jobs {

struct Job {
  std::string id;      // random version-4 UUID
  std::string kind;    // "retag"
  std::string status;  // "running", then "done" or "failed"
  std::uint32_t done = 0;
  std::uint32_t total = 0;
  std::uint32_t failed = 0;
  std::optional<std::string> message;  // "{failed} files couldn't be written" when it failed

  // A new job with a fresh id, "running" (or "done" when total is 0), published once.
  static Job start(const state::AppState& state, std::string kind, std::uint32_t total);

  // Stores a copy in the registry under the id, then sends "job.progress" with another copy.
  void publish(const state::AppState& state) const;

  // Counts one processed item (a failed one too) without publishing.
  void count(bool item_failed);
  // The final status: "done" without failures, else "failed" with its message; not published.
  void finish();

  friend bool operator==(const Job&, const Job&) = default;
};

// The members in order, "message" null when absent.
void to_json(nlohmann::ordered_json& j, const Job& job);

}  // namespace morvel::jobs
