#pragma once
// The real `morvel serve` as a child process on a scratch configuration, with a JSON helper, an
// event-stream reader and database access from the test (WAL lets both sides use the file).

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_test_server.hpp"
#include "support/temp_dir.hpp"

namespace morvel_test {

class ServeProcess {
 public:
  // Starts `morvel --config DIR/config --data DIR/data serve`; config.toml must already be there.
  explicit ServeProcess(const TempDir& dir, std::string log_filter = "morvel=debug,morvel_core=info")
      : log_(dir / "serve.log") {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view v(*e);
      if (!v.starts_with("HOME=") && !v.starts_with("MORVEL_LOG=") && !v.starts_with("MORVEL_PARENT_PIPE=")) {
        env.emplace_back(v);
      }
    }
    env.push_back("HOME=" + dir.path().string());
    env.push_back("MORVEL_LOG=" + log_filter);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string config = (dir / "config").string();
    std::string data = (dir / "data").string();
    std::string program = MORVEL_BIN_DIR "/morvel";
    std::string args[] = {"morvel", "--config", config, "--data", data, "serve"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || null_in < 0) throw std::runtime_error("can't prepare the child's files");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(null_in, STDIN_FILENO);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out);
    ::close(null_in);
    const std::regex listening(R"(listening on http://127\.0\.0\.1:(\d+))");
    for (int i = 0; i < 3000 && port_ == 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
      std::smatch m;
      const std::string text = log();
      if (std::regex_search(text, m, listening)) port_ = static_cast<unsigned short>(std::stoi(m[1]));
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (port_ == 0) throw std::runtime_error("morvel serve didn't start:\n" + log());
  }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;
  ~ServeProcess() {
    stop(SIGTERM);
    if (::testing::Test::HasFailure() || std::uncaught_exceptions() > 0) std::fprintf(stderr, "---- morvel serve's log ----\n%s\n", log().c_str());
  }

  unsigned short port() const { return port_; }
  std::string log() const { return read_file(log_); }
  // Log lines containing `needle`.
  std::size_t count_in_log(const std::string& needle) const {
    const std::string text = log();
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  // Sends the signal and waits for the exit; the exit status (128 + signal when killed).
  int stop(int signal) {
    if (pid_ <= 0) return status_;
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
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
  std::filesystem::path log_;
  pid_t pid_ = -1;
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
