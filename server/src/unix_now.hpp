#pragma once
// The time now in whole seconds since the Unix epoch, as the database keeps times.

#include <chrono>
#include <cstdint>

namespace morvel {

inline std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace morvel
