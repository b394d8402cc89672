#pragma once
// The pause between helper runs: 2 s after a failure, doubling up to 60 s, back to 2 s after a run
// that lasted more than a minute.

#include <chrono>

namespace morvel::net {

inline constexpr std::chrono::seconds k_first_pause{2};
inline constexpr std::chrono::seconds k_longest_pause{60};
inline constexpr std::chrono::seconds k_long_run{60};

struct PauseStep {
  std::chrono::seconds sleep;  // how long to wait before the next run
  std::chrono::seconds next;   // the pause to carry into the round after it
};

// The pause after a run that lasted `run`, given the pause carried from the round before.
constexpr PauseStep pause_after(std::chrono::seconds carried, std::chrono::steady_clock::duration run) {
  const std::chrono::seconds sleep = run > k_long_run ? k_first_pause : carried;
  return {sleep, sleep * 2 > k_longest_pause ? k_longest_pause : sleep * 2};
}

}  // namespace morvel::net
