#pragma once
// The real `morvel serve` as a child process of a test: started with a scratch HOME, its log in a
// file, its port read from the "listening on" line.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace morvel_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Process {
  pid_t pid = -1;
  int stdin_fd = -1;  // write end of the child's standard input
  fs::path log;       // standard output and standard error
};

// Starts `morvel --config DIR --data DIR serve` (or another command) with HOME in the scratch folder and the given
// MORVEL_PARENT_PIPE (unset when nullopt). Everything is prepared before the fork: the child of a
// process with threads may only call async-signal-safe functions before exec.
inline Process start(const TempDir& dir, std::optional<std::string> parent_pipe,
                     const std::string& log_filter = "morvel=info,morvel_core=info",
                     const std::string& command = "serve") {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (!v.starts_with("HOME=") && !v.starts_with("MORVEL_LOG=") && !v.starts_with("MORVEL_PARENT_PIPE=")) {
      env.emplace_back(v);
    }
  }
  env.push_back("HOME=" + dir.path().string());
  env.push_back("MORVEL_LOG=" + log_filter);
  if (parent_pipe) env.push_back("MORVEL_PARENT_PIPE=" + *parent_pipe);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string config = (dir / "config").string();
  std::string data = (dir / "data").string();
  std::string program = MORVEL_BIN_DIR "/morvel";
  std::string cmd = command;
  std::string args[] = {"morvel", "--config", config, "--data", data, cmd};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  Process p;
  p.log = dir / (command + ".log");
  const int out = ::open(p.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int in[2];
  if (out < 0 || ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("can't prepare the child's files");
  p.pid = ::fork();
  if (p.pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out);
  p.stdin_fd = in[1];
  return p;
}

// The exit status, or -1 when the process is still running after `limit` (it is then killed).
inline int wait_exit(Process& p, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(p.pid, &status, WNOHANG) == p.pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    if (std::chrono::steady_clock::now() > until) {
      ::kill(p.pid, SIGKILL);
      ::waitpid(p.pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
}

inline std::string log_of(const Process& p) { return read_file(p.log); }

// Waits for "listening on http://127.0.0.1:PORT" and returns the port (0 when it never came).
inline unsigned short wait_listening(const Process& p) {
  const std::regex listening(R"(listening on http://127\.0\.0\.1:(\d+))");
  for (int i = 0; i < 1000; ++i) {
    std::smatch m;
    const std::string text = log_of(p);
    if (std::regex_search(text, m, listening)) return static_cast<unsigned short>(std::stoi(m[1]));
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

}  // namespace morvel_test
