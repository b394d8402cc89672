#pragma once
// Running a converter (async/process.hpp): standard input from the null device, standard output
// discarded, standard error kept (its last 64 KiB). The caller owns the child while it runs:
// dropping it kills and reaps it, and a killed server leaves no converter writing on.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/process.hpp"

namespace morvel::transcode {

inline constexpr std::size_t k_child_output_limit = 64 * 1024;

struct ChildResult {
  bool success = false;   // exited with status 0
  int exit_code = -1;     // the exit status, or -1 when a signal ended it
  int signal = 0;         // the signal that ended it, or 0
  std::string error_output;  // the last k_child_output_limit bytes of standard error
};

using SpawnError = async::SpawnError;

// Starts `program` with `args` (args[0] is the program's name as it sees it). Throws SpawnError.
boost::asio::awaitable<async::Process> start_child(const std::filesystem::path& program, std::vector<std::string> args);

// Waits for `child` (from start_child) to end, keeping its error output. Cancellable; the child
// then runs on until its owner drops it.
boost::asio::awaitable<ChildResult> finish_child(async::Process& child);

// Children started by start_child that have not been reaped yet.
std::size_t running_children();

}  // namespace morvel::transcode
