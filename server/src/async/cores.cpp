/*
 * Counts the CPUs the calling thread may be scheduled on, falling back to the hardware count,
 * which may be 0 for unknown, then to 1.
 */
#include "async/cores.hpp"

#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace morvel::async {

unsigned usable_cores() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  }
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace morvel::async
