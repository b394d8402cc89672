#include "morvelnet/helper.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "morvelnet/flags.hpp"
#include "morvelnet/log.hpp"
#include "morvelnet/relay.hpp"
#include "morvelnet/status_line.hpp"
#include "morvelnet/upstream.hpp"

namespace morvelnet {
namespace {

// Writes one status line in one piece. A reader that has gone ends the program by the broken-pipe
// signal, which stays at its default.
void print_line(const std::string& text) {
  const std::string line = text + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(1);
    done += static_cast<std::size_t>(n);
  }
}

void write_stderr(const std::string& text) {
  const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
  (void)n;
}

// What a user can do when the relay can't listen: a port below 1024 needs a right of its own.
std::string relay_failure(const std::string& error) {
  std::string text = "Phones can't reach Tavernel: " + error;
  if (error.find("ermission denied") != std::string::npos) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    text += ". Give morvel-net the right to listen on ports 80 and 443: sudo setcap cap_net_bind_service=+ep " +
            (ec ? std::string("morvel-net") : self.string());
  }
  return text;
}

// The status line's error: each problem there is, in turn.
std::optional<std::string> joined(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a && b) return *a + "; " + *b;
  return a ? a : b;
}

// What the status lines say beside the node's status, once it happened: why the relay stopped
// (it is never started again in this process), why the latest logout failed (until the next
// logout, or until the node's state changes).
struct Problems {
  std::mutex mutex;
  std::optional<std::string> relay;
  std::optional<std::string> logout;
  std::optional<std::string> logout_state;  // the node's state when the logout's failure was first said
};

// The relay couldn't listen, or its port 80 server stopped: logged, and said by the status lines.
void relay_ended(const std::string& error, Problems& problems) {
  log("serve: " + error);
  const std::lock_guard lock(problems.mutex);
  problems.relay = relay_failure(error);
}

// How often a helper without a daemon tries to reach one although its socket didn't appear.
constexpr auto k_daemon_recheck = std::chrono::minutes(5);

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

bool is_logout(const std::string& line) {
  std::size_t b = 0, e = line.size();
  while (b < e && is_space(line[b])) ++b;
  while (e > b && is_space(line[e - 1])) --e;
  return line.compare(b, e - b, "logout") == 0 && e - b == 6;
}

void read_lines(int fd, const std::function<void(const std::string&)>& on_line) {
  std::string pending;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (;;) {
      const auto nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      std::string line = pending.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > k_max_input_line) return;
      on_line(line);
      start = nl + 1;
    }
    pending.erase(0, start);
    // A line still open may already be too long (its "\r" may yet come: allow one byte for it).
    if (pending.size() > k_max_input_line + 1) return;
  }
  if (!pending.empty()) {
    if (pending.back() == '\r') pending.pop_back();
    if (pending.size() <= k_max_input_line) on_line(pending);
  }
}

namespace {

// Starts the node. Without a daemon the phone path stays off until one runs: said once, then the
// node is started again when the daemon's socket appears, or rarely (the end of input still stops
// the helper, so its reader starts here). Throws any other start failure.
void start_node(Node& node, const std::function<void()>& read_input) {
  std::string said;
  auto tried = std::chrono::steady_clock::now();
  for (;;) {
    try {
      node.start();
      return;
    } catch (const NoDaemon& e) {
      read_input();
      const std::string line = error_line(e.what(), "stopped");
      if (line != said) print_line(said = line);
    }
    do {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    } while (!node.backend().daemon_may_be_there() && std::chrono::steady_clock::now() - tried < k_daemon_recheck);
    tried = std::chrono::steady_clock::now();
  }
}

}  // namespace

int run_helper(int argc, char** argv, const BackendFactory& make_backend) {
  const std::string program = argc > 0 ? std::string(argv[0]).substr(std::string(argv[0]).rfind('/') + 1) : "morvel-net";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Flags flags;
  try {
    flags = parse_flags(args);
  } catch (const FlagError& e) {
    write_stderr(std::string(e.what()) + "\n" + usage(program));
    return 2;
  }
  if (flags.help) {
    write_stderr(usage(program));
    return 0;
  }
  if (flags.dir.empty()) {
    log("--dir is required");
    return 1;
  }
  Upstream upstream;
  try {
    upstream = parse_upstream(flags.upstream);
  } catch (const UpstreamError& e) {
    log(std::string("--upstream: ") + e.what());
    return 1;
  }

  Config config{flags.dir, flags.hostname, flags.control_url, false, {}};
  if (flags.verbose) config.log = [](const std::string& message) { log(message); };
  std::unique_ptr<Node> node;
  try {
    node = std::make_unique<Node>(config, make_backend(config));
  } catch (const std::exception& e) {
    print_line(error_line(e.what(), "stopped"));
    return 1;
  }
  const auto problems = std::make_shared<Problems>();
  Node* shared = node.get();
  bool reading = false;
  const auto read_input = [shared, problems, &reading] {
    if (std::exchange(reading, true)) return;
    std::thread([shared, problems] {
      read_lines(STDIN_FILENO, [shared, &problems](const std::string& line) {
        if (!is_logout(line)) return;
        {
          const std::lock_guard lock(problems->mutex);
          problems->logout.reset();
          problems->logout_state.reset();
        }
        // What the status lines say after a logout failed, in the user's words: the node is as it
        // was (signed in, when the daemon couldn't sign it out), or signed out without a new sign-in.
        try {
          shared->logout();
        } catch (const NodeError& e) {
          log("logout: " + std::string(e.what()) + " (" + e.detail() + ")");
          const std::lock_guard lock(problems->mutex);
          problems->logout = e.what();
        }
      });
      try {
        shared->close();
      } catch (const std::exception&) {
        // The process ends either way.
      }
      std::_Exit(0);
    }).detach();
  };
  try {
    start_node(*node, read_input);
  } catch (const std::exception& e) {
    print_line(error_line(e.what(), "stopped"));
    return 1;
  }
  read_input();

  std::string last;
  // The relay, opened on the first "running" read (never again after it stopped or couldn't listen).
  std::unique_ptr<RelayServer> relay;
  bool relay_started = false;
  for (;;) {
    std::string line;
    try {
      Status status = node->status();
      if (status.state == "running") {
        if (!relay_started) {
          relay_started = true;
          try {
            relay = open_relay(*node, upstream);
            std::thread([server = relay.get(), problems] { relay_ended(server->wait(), *problems); }).detach();
          } catch (const std::exception& e) {
            relay_ended(e.what(), *problems);
          }
        }
        // Port 443 follows the node's certificate, whenever it comes.
        if (relay) relay->follow_node();
      }
      // What a TLS caller finds: port 443 listening.
      status.https = relay && relay->https();
      const std::lock_guard lock(problems->mutex);
      if (problems->logout && problems->logout_state.value_or(status.state) != status.state) problems->logout.reset();
      if (problems->logout) problems->logout_state = status.state;
      line = status_line(status, joined(problems->relay, problems->logout));
    } catch (const std::exception& e) {
      line = error_line(e.what(), "starting");
    }
    if (line != last) {
      print_line(line);
      last = line;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace morvelnet
