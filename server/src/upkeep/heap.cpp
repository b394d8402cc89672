#include "upkeep/heap.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>

#include "async/cores.hpp"

namespace morvel::upkeep {

void tune_heap() {
#ifdef __GLIBC__
  // Settings given to the C library in the environment win over ours.
  for (const char* name : {"GLIBC_TUNABLES", "MALLOC_ARENA_MAX", "MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_"}) {
    if (std::getenv(name) != nullptr) return;
  }
  // One arena per processor, as many as there are connection loops: under load every loop
  // allocates for each request, and loops sharing an arena wait on its lock (with two arenas for
  // eight loops, /api/me took several per cent more CPU a request). The other threads mostly wait.
  mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, async::usable_cores())));
  // A fixed threshold: blocks of 128 KiB and more are mapped and unmapped on their own, however
  // large a block was freed before (setting it turns off glibc's raising of the threshold, and of
  // the trim threshold with it).
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
#endif
}

void give_back_heap() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace morvel::upkeep
