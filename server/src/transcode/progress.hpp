#pragma once
// Whether a converter still makes progress: what it has written to its output (size and
// modification time) moves, or it is using the processor. A busy machine makes a conversion slower,
// never a failure, and a converter that works a while before its first write (a slow start on a
// loaded machine) is working; only one that neither writes nor computes for a while is taken for
// hung (waiting on something that doesn't come).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace morvel::transcode {

// How long a converter may make no progress before it is ended. ffmpeg flushes its output every
// 32 KiB (under a second of audio), and even on a starved machine converts many times faster than
// real time: ten seconds without a write or a moment of processor time is a converter that is
// stuck, not a slow one.
inline constexpr std::chrono::seconds k_stall_limit{10};

// The processor time process `pid` has used, its own and that of its children it has reaped, in
// clock ticks; none when it is gone or the system doesn't tell (read from /proc on Linux; elsewhere
// only a converter's output counts). Blocking.
std::optional<std::uint64_t> cpu_ticks(int pid);

// Completes once `output` (a file the converter writes, or has yet to make) has not changed and
// the converter `pid` has used no processor time for `limit`. Looks once a second; the looks run
// on the blocking pool. Cancellable.
boost::asio::awaitable<void> until_stalled(std::filesystem::path output, int pid,
                                           std::chrono::steady_clock::duration limit);

}  // namespace morvel::transcode
