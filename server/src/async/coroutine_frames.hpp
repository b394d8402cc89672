#pragma once
// Included first by a file whose coroutines GCC 12 inlines at -O2: it then takes Asio's coroutine
// frame, made by aligned_alloc and given back by the frame's own operator delete, for a mismatched
// new/delete pair (a known false positive of that compiler, GCC bug 109224). The rest of the
// compilation (a unity batch included) goes without that one warning.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
