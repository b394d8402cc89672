#pragma once
// The real `morvel serve` as a child process of a test: started with a scratch HOME, its log in a
// file, its port read from the "listening on" line; and, for the service tests, the same as an object
// with JSON requests, and an event-stream reader.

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

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_test_server.hpp"
#include "support/eventually.hpp"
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

// Starts `morvel --config DIR --data DIR serve` (or another command) with HOME in the scratch folder
// and the given MORVEL_PARENT_PIPE (unset when nullopt), and `extra_env` (NAME=value) added. Unless
// `extra_env` names one, MORVEL_NET_BIN is "/bin/false": a helper that never runs. Everything is
// prepared before the fork: the child of a process with threads may only call async-signal-safe
// functions before exec.
inline Process start(const TempDir& dir, std::optional<std::string> parent_pipe,
                     const std::string& log_filter = "morvel=info,morvel_core=info",
                     const std::string& command = "serve", const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (!v.starts_with("HOME=") && !v.starts_with("MORVEL_LOG=") && !v.starts_with("MORVEL_PARENT_PIPE=") &&
        !v.starts_with("MORVEL_NET_BIN=")) {
      env.emplace_back(v);
    }
  }
  env.push_back("HOME=" + dir.path().string());
  env.push_back("MORVEL_LOG=" + log_filter);
  if (parent_pipe) env.push_back("MORVEL_PARENT_PIPE=" + *parent_pipe);
  bool net_bin = false;
  for (const auto& e : extra_env) net_bin = net_bin || e.starts_with("MORVEL_NET_BIN=");
  if (!net_bin) env.push_back("MORVEL_NET_BIN=/bin/false");
  env.insert(env.end(), extra_env.begin(), extra_env.end());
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
// How many times `needle` stands in the process's log.
inline std::size_t count_in_log_of(const Process& p, const std::string& needle) {
  const std::string text = log_of(p);
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Waits for "listening on http://127.0.0.1:PORT" and returns the port (0 when it never came).
inline unsigned short wait_listening(const Process& p) {
  const std::regex listening(R"(listening on http://127\.0\.0\.1:(\d+))");
  unsigned short port = 0;
  eventually([&] {
    std::smatch m;
    const std::string text = log_of(p);
    if (std::regex_search(text, m, listening)) port = static_cast<unsigned short>(std::stoi(m[1]));
    return port != 0;
  }, 30s, 10ms);
  return port;
}

class ServeProcess {
 public:
  // Starts `morvel --config DIR/config --data DIR/data serve`; config.toml must already be there.
  explicit ServeProcess(const TempDir& dir, std::string log_filter = "morvel=debug,morvel_core=info")
      : process_(start(dir, std::nullopt, log_filter)) {
    const std::regex listening(R"(listening on http://127\.0\.0\.1:(\d+))");
    for (int i = 0; i < 3000 && port_ == 0 && ::waitpid(process_.pid, nullptr, WNOHANG) == 0; ++i) {
      std::smatch m;
      const std::string text = log();
      if (std::regex_search(text, m, listening)) port_ = static_cast<unsigned short>(std::stoi(m[1]));
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (port_ == 0) {
      stop(SIGKILL);
      throw std::runtime_error("morvel serve didn't start:\n" + log());
    }
  }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;
  ~ServeProcess() {
    stop(SIGTERM);
    if (::testing::Test::HasFailure() || std::uncaught_exceptions() > 0) std::fprintf(stderr, "---- morvel serve's log ----\n%s\n", log().c_str());
  }

  unsigned short port() const { return port_; }
  std::string log() const { return log_of(process_); }
  // Log lines containing `needle`.
  std::size_t count_in_log(const std::string& needle) const { return count_in_log_of(process_, needle); }
  // Waits for the scan worker's start-up passes over the Inbox and the Library; false when they
  // didn't come within 30 s.
  bool wait_first_scans() const {
    return eventually([&] { return count_in_log("scan_worker: scanned") >= 2; }, 30s);
  }

  // Sends the signal and waits for the exit; the exit status (128 + signal when killed).
  int stop(int signal) {
    if (process_.pid <= 0) return status_;
    ::kill(process_.pid, signal);
    int status = 0;
    ::waitpid(process_.pid, &status, 0);
    process_.pid = -1;
    ::close(process_.stdin_fd);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }

  Reply send(const std::string& method, const std::string& target, const std::optional<nlohmann::json>& body = {}) const {
    Send s{method, target, {}, std::nullopt};
    if (body) {
      s.headers.emplace_back("Content-Type", "application/json");
      s.body = body->dump();
    }
    return request(port_, s);
  }
  Reply send_raw(const std::string& method, const std::string& target, std::vector<std::pair<std::string, std::string>> headers,
                 std::optional<std::string> body) const {
    return request(port_, Send{method, target, std::move(headers), std::move(body)});
  }
  nlohmann::json get_json(const std::string& target) const { return nlohmann::json::parse(send("GET", target).body); }

 private:
  Process process_;
  int status_ = 0;
  unsigned short port_ = 0;
};

// The types of the events of one open event stream, in order, read on a thread of its own.
class EventLog {
 public:
  explicit EventLog(unsigned short port) : client_(port, std::chrono::seconds(120)) {
    client_.write_request({"GET", "/api/events", {}, std::nullopt});
    client_.read_until("\r\n\r\n");
    reader_ = std::thread([this] { read(); });
  }
  ~EventLog() {
    ::shutdown(client_.socket().native_handle(), SHUT_RDWR);
    reader_.join();
  }
  std::vector<std::string> types() const {
    std::lock_guard lock(mutex_);
    return types_;
  }
  std::vector<nlohmann::json> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits until an event of that type has come (true) or `limit` passed.
  bool wait_for(const std::string& type, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::size_t count = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return static_cast<std::size_t>(std::count(types_.begin(), types_.end(), type)) >= count;
    });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    types_.clear();
    events_.clear();
  }

 private:
  void read() {
    std::string buffer;
    for (;;) {
      std::string chunk;
      try {
        chunk = client_.read_some();
      } catch (...) {
        return;
      }
      if (chunk.empty()) return;
      buffer += chunk;
      for (std::size_t at = buffer.find("data: "); at != std::string::npos; at = buffer.find("data: ")) {
        const std::size_t end = buffer.find('\n', at);
        if (end == std::string::npos) break;
        const std::string line = buffer.substr(at + 6, end - at - 6);
        buffer.erase(0, end + 1);
        try {
          auto j = nlohmann::json::parse(line);
          std::lock_guard lock(mutex_);
          types_.push_back(j.value("type", ""));
          events_.push_back(std::move(j));
        } catch (...) {
        }
        changed_.notify_all();
      }
    }
  }

  Client client_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> types_;
  std::vector<nlohmann::json> events_;
  std::thread reader_;
};

}  // namespace morvel_test
