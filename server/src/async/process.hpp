#pragma once
// Child processes without holding a thread: an argument vector (never a shell) and an environment
// prepared before the child is made (on the blocking pool, without copying the server's memory),
// standard input, output and error each from the null device, a pipe or the server's own, every
// other descriptor closed. The exit is awaited through a process file
// descriptor. Dropping a Process kills and reaps a child still running; the child also dies with
// the server (parent-death signal).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "morvel_core/unique_fd.hpp"

namespace morvel::async {

enum class Stdio { null, pipe, inherit };

struct ProcessSpec {
  std::filesystem::path program;
  std::vector<std::string> args;  // args[0] is the program's name as it sees it
  // NAME=value entries added to the server's environment (replacing a variable of the same name).
  std::vector<std::string> env;
  Stdio in = Stdio::null;
  Stdio out = Stdio::null;
  Stdio err = Stdio::inherit;
};

struct ExitStatus {
  int exit_code = -1;  // the exit status, or -1 when a signal ended it
  int signal = 0;      // the signal that ended it, or 0
  bool success() const { return exit_code == 0; }
  // "exit status 1", "signal 9 (Killed)"
  std::string text() const;
};

// Thrown when the program cannot be started; what() is the operating system's error text.
class SpawnError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Process {
 public:
  // Starts the program (throws SpawnError, also when the exec fails); made on the blocking pool.
  static boost::asio::awaitable<Process> start(ProcessSpec spec);

  Process(Process&& o) noexcept;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // The parent's ends of the pipes asked for (empty for the others, or once taken).
  morvel_core::UniqueFd take_stdin() { return std::move(in_); }
  morvel_core::UniqueFd take_stdout() { return std::move(out_); }
  morvel_core::UniqueFd take_stderr() { return std::move(err_); }

  // Completes when the child has exited and was reaped (at once when it was). Cancellable.
  boost::asio::awaitable<ExitStatus> wait();
  // Sends SIGKILL unless the child was reaped.
  void kill();
  bool reaped() const { return pid_ <= 0; }
  // The child's process id until it is reaped (then -1).
  int pid() const { return pid_; }

 private:
  Process(int pid, boost::asio::posix::stream_descriptor pidfd);
  bool try_reap();

  int pid_ = -1;
  ExitStatus status_;
  boost::asio::posix::stream_descriptor pidfd_;
  morvel_core::UniqueFd in_, out_, err_;
};

// Children started here that have not been reaped yet.
std::size_t running_processes();

}  // namespace morvel::async
