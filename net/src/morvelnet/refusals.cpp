/*
 * Keeps repeated refusals from filling the log. The first for a reason and device is logged at
 * once, later ones are only counted, and their total is written when flush() finds the window
 * over, so flush() has to be called from time to time.
 */
#include "morvelnet/refusals.hpp"

#include <cstdlib>
#include <vector>

#include "morvelnet/log.hpp"

namespace morvelnet {

Refusals::Refusals()
    : window_([] {
        const char* ms = std::getenv("MORVEL_REFUSAL_WINDOW_MS");
        const long n = ms ? std::atol(ms) : 0;
        // Unset, zero, negative or non-numeric values all give one minute.
        return n > 0 ? Clock::duration(std::chrono::milliseconds(n)) : Clock::duration(std::chrono::minutes(1));
      }()) {}

void Refusals::note(const std::string& reason, const std::string& device, const std::string& detail,
                    Clock::time_point now) {
  {
    const std::lock_guard lock(mutex_);
    auto key = std::make_pair(reason, device);
    // Once the table is full, new devices share one entry per reason, which bounds its growth by
    // device.
    if (!counts_.contains(key) && counts_.size() >= k_kept) key.second = "others";
    const auto [it, fresh] = counts_.try_emplace(std::move(key), Count{now, 0});
    if (!fresh) {
      ++it->second.more;
      return;
    }
  }
  log("refused " + reason + " from " + device + (detail.empty() ? "" : ": " + detail));
}

void Refusals::flush(Clock::time_point now) {
  // Lines are gathered under the lock and written after it, so a slow log doesn't hold up note().
  std::vector<std::string> lines;
  {
    const std::lock_guard lock(mutex_);
    for (auto it = counts_.begin(); it != counts_.end();) {
      Count& count = it->second;
      if (now - count.since < window_) {
        ++it;
      } else if (count.more == 0) {
        // A window without repeats drops the entry, so the next such refusal is logged at once
        // again.
        it = counts_.erase(it);
      } else {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - count.since).count();
        lines.push_back("refused " + it->first.first + " from " + it->first.second + " " + std::to_string(count.more) +
                        " more times in the last " + std::to_string(seconds) + " s");
        count = Count{now, 0};
        ++it;
      }
    }
  }
  for (const auto& line : lines) log(line);
}

}  // namespace morvelnet
