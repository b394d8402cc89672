#include "upkeep/heap.hpp"

#include <malloc.h>

#include <cstdlib>
#include <initializer_list>

namespace morvel::upkeep {

void tune_heap() {
#ifdef __GLIBC__
  // Settings given to the C library in the environment win over ours.
  for (const char* name : {"GLIBC_TUNABLES", "MALLOC_ARENA_MAX", "MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_"}) {
    if (std::getenv(name) != nullptr) return;
  }
  // Two arenas are plenty for a server whose threads mostly wait; each thread keeps a small cache
  // of its own in front of them, so they are seldom contended.
  mallopt(M_ARENA_MAX, 2);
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
