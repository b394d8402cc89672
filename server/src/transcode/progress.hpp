#pragma once
// Whether a converter still makes progress: what it has written to its output (size and
// modification time) moves. A busy machine makes a conversion slower, never a failure; only a
// converter that writes nothing for a while is taken for hung.

#include <chrono>
#include <filesystem>

#include <boost/asio/awaitable.hpp>

namespace morvel::transcode {

// How long a converter may write nothing before it is ended. ffmpeg flushes its output every 32 KiB
// (under a second of audio), and even on a starved machine converts many times faster than real
// time: ten seconds without a write is a converter that is stuck, not a slow one.
inline constexpr std::chrono::seconds k_stall_limit{10};

// Completes once `output` (a file the converter writes, or has yet to make) has not changed for
// `limit`. Looks once a second; the looks run on the blocking pool. Cancellable.
boost::asio::awaitable<void> until_stalled(std::filesystem::path output, std::chrono::steady_clock::duration limit);

}  // namespace morvel::transcode
