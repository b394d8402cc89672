#pragma once
// The C library's heap over a long run. The server's work comes in bursts on many threads (covers
// decoded into buffers of megabytes, waveforms, file copies, database reads), and glibc's malloc by
// default gives each thread an arena of its own and serves a large block from the heap again once
// one of that size was freed, so every burst leaves megabytes in each arena that a quiet server never
// gives back. The server bounds that: an arena per processor, large blocks always mapped on their
// own (and unmapped when freed), and what lies free in the arenas handed back after each upkeep pass.

namespace morvel::upkeep {

// Sets the heap's limits, unless the environment sets the C library's own (GLIBC_TUNABLES,
// MALLOC_ARENA_MAX, ...); called once at start, before the server's threads exist.
void tune_heap();

// Gives the free memory of every arena back to the system (cheap when there is little).
void give_back_heap();

}  // namespace morvel::upkeep
