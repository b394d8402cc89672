#pragma once
// The relay's refusals, summarised: a device that sends the same refused request in a loop gets one
// log line for the first, then one per window (a minute) saying how many more came, per reason and
// device. A reason and device that stay quiet for a window are forgotten.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace morvelnet {

class Refusals {
 public:
  using Clock = std::chrono::steady_clock;
  // The window from MORVEL_REFUSAL_WINDOW_MS (milliseconds, tests), else a minute.
  Refusals();
  explicit Refusals(Clock::duration window) : window_(window) {}

  // Logs "refused <reason> from <device>" when it is the first of its kind in the window, else
  // counts it. `detail` (what the caller sent) is logged with the first only.
  void note(const std::string& reason, const std::string& device, const std::string& detail = {},
            Clock::time_point now = Clock::now());
  // Logs "refused <reason> from <device> N more times in the last minute" for each window over at
  // `now` that counted any, and forgets the rest. The relay calls it at least once a window.
  void flush(Clock::time_point now = Clock::now());
  Clock::duration window() const { return window_; }

 private:
  struct Count {
    Clock::time_point since;
    std::size_t more = 0;
  };
  static constexpr std::size_t k_kept = 256;  // past it, new devices count as "others"
  const Clock::duration window_;
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Count> counts_;
};

}  // namespace morvelnet
