#pragma once
// How many processors this process may run on, for sizing its event-loop threads.

namespace morvel::async {

// The processors in this thread's affinity mask (`taskset`, a container's CPU set), at least 1;
// where that can't be read, the machine's count. More loops than that only take turns on the same
// processors, each turn a context switch.
unsigned usable_cores();

}  // namespace morvel::async
