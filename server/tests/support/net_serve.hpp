#pragma once
// The tailnet helper's tests through the real `morvel serve`: a scratch server with the stand-in
// helper (its node from a scenario file) or a small script in its place, and the phone's side of
// the relay: connections from tailnet addresses, raw requests and replies, hand-made handovers.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/serve_process.hpp"

namespace net_serve {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using morvel_test::log_of;
using morvel_test::Process;
using Clock = std::chrono::steady_clock;

inline constexpr const char* k_restart_text = "The Tailscale connection stopped; restarting it.";
// How long a read on a phone's connection waits for the other side: a cap for a loaded machine,
// never reached where things work.
inline constexpr time_t k_read_wait_s = 20;

struct NetServe {
  explicit NetServe(const morvel_test::ConfigOptions& o = {}) {
    morvel_test::ConfigOptions opts = o;
    opts.edit = [](std::string& text) { text.replace(text.find("127.0.0.1:8686"), 14, "127.0.0.1:0"); };
    dir.write("config/config.toml", morvel_test::config_text(dir, opts));
  }
  ~NetServe() {
    if (p.pid > 0) morvel_test::wait_exit(p, 0ms);
  }
  // A shell script in the scratch folder, executable.
  fs::path script(const std::string& name, const std::string& body) {
    const fs::path path = dir.write(name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // The stand-in behind a script that notes its process id first.
  // `prelude`: shell lines run first (a descriptor limit, say).
  fs::path fake(const std::string& scenario, const std::string& prelude = "") {
    dir.write("scenario.json", scenario);
    return script("helper.sh", prelude + "echo $$ > '" + (dir / "helper.pid").string() + "'\nexec '" MORVEL_BIN_DIR
                               "/morvel-net-fake' \"$@\"\n");
  }
  void start(const fs::path& helper, const std::string& log_filter = "morvel=info,morvel_core=info",
             std::vector<std::string> env = {}) {
    env.push_back("MORVEL_NET_BIN=" + helper.string());
    env.push_back("MORVEL_NET_SCENARIO=" + (dir / "scenario.json").string());
    p = morvel_test::start(dir, std::nullopt, log_filter, "serve", env);
    port = morvel_test::wait_listening(p);
    ASSERT_NE(port, 0) << log_of(p);
  }
  nlohmann::json net() {
    const auto r = morvel_test::request(port, {"GET", "/api/net", {}, std::nullopt});
    EXPECT_EQ(r.status, 200u) << r.body;
    return nlohmann::json::parse(r.body);
  }
  // Polls GET /api/net until `ok` holds (up to `limit`); the last document.
  nlohmann::json net_until(const std::function<bool(const nlohmann::json&)>& ok, std::chrono::milliseconds limit = 20s) {
    nlohmann::json doc;
    morvel_test::eventually([&] { return ok(doc = net()); }, limit);
    return doc;
  }
  morvel_test::Reply logout(std::vector<std::pair<std::string, std::string>> headers = {}) {
    return morvel_test::request(port, {"POST", "/api/net/logout", std::move(headers), std::string()});
  }
  // The stand-in (see fake()) told of no handoff socket: it relays every connection.
  fs::path relay_only() {
    return script("relay-only.sh", "MORVEL_NET_HANDOFF_SOCKET= exec '" + (dir / "helper.sh").string() + "' \"$@\"\n");
  }
  pid_t helper_pid() const {
    const std::string text = morvel_test::read_file(dir / "helper.pid");
    return text.empty() ? -1 : static_cast<pid_t>(std::stoi(text));
  }
  morvel_test::TempDir dir;
  Process p;
  unsigned short port = 0;
};

inline bool alive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  // A zombie no one has reaped yet is gone for our purposes; so is one reaped while it is looked at
  // (its /proc entry then fails to read).
  std::string stat;
  try {
    stat = morvel_test::read_file("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::exception&) {
    return false;
  }
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

inline bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  return morvel_test::eventually([&] { return !alive(pid); }, limit, 10ms);
}

inline std::string state_of(const nlohmann::json& doc) { return doc.value("state", ""); }

inline constexpr const char* k_running = R"({"status": {"BackendState": "Running",
  "Self": {"DNSName": "tavernel.tail-x.ts.net.", "TailscaleIPs": ["100.64.0.1"], "UserID": 7},
  "User": {"7": {"LoginName": "dj@example.com", "DisplayName": "DJ"}}}, "journal": "JOURNAL"})";

inline std::string running_scenario(const NetServe& f) {
  std::string s = k_running;
  s.replace(s.find("JOURNAL"), 7, (f.dir / "journal").string());
  return s;
}

// A connection to the relay from a tailnet device, which the stand-in knows by its source address;
// reads wait up to 20 s. -1 when it can't connect.
inline int connect_from(const char* address, unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  const timeval wait{k_read_wait_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline void send_get(int fd, const std::string& target, const char* connection) {
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: tavernel.tail-x.ts.net\r\nConnection: " +
                          connection + "\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
}

// Reads until `needle` shows (or the connection ends, or a read waits too long); all read.
inline std::string read_until(int fd, const std::string& needle) {
  std::string got;
  char buf[4096];
  for (ssize_t n; got.find(needle) == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0;) {
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// One request to the relay from a tailnet device; the whole reply.
inline std::string from_device(const char* address, unsigned short port, const std::string& target) {
  const int fd = connect_from(address, port);
  if (fd < 0) return "";
  send_get(fd, target, "close");
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

// The relay's loopback port for tailnet port 80 in the helper's `run`th run (from 1), from the
// stand-in's journal; 0 when it doesn't show in time.
inline unsigned short relay_port_of_run(const NetServe& f, std::size_t run) {
  const std::regex listen(R"(listen 80 127\.0\.0\.1:(\d+))");
  unsigned short port = 0;
  morvel_test::eventually([&] {
    const std::string journal = morvel_test::read_file(f.dir / "journal");
    std::size_t n = 0;
    for (std::sregex_iterator it(journal.begin(), journal.end(), listen), end; it != end; ++it) {
      if (++n == run) port = static_cast<unsigned short>(std::stoi((*it)[1]));
    }
    return port != 0;
  });
  return port;
}

// The relay's loopback port for tailnet port 80 in the helper's first run.
inline unsigned short relay_port(const NetServe& f) { return relay_port_of_run(f, 1); }

// The phone's side of a relayed request: one answer read whole (head, then a body of the length it
// announces); status 0 when the connection ended first.
struct PhoneReply {
  unsigned status = 0;
  std::string head;
  std::string body;
};
inline PhoneReply read_reply(int fd) {
  PhoneReply r;
  std::string got = read_until(fd, "\r\n\r\n");
  const auto end = got.find("\r\n\r\n");
  if (end == std::string::npos || got.size() < 12) return r;
  r.head = got.substr(0, end);
  r.status = static_cast<unsigned>(std::stoi(got.substr(9, 3)));
  r.body = got.substr(end + 4);
  std::smatch m;
  if (std::regex_search(r.head, m, std::regex(R"(Content-Length: (\d+))", std::regex::icase))) {
    const std::size_t length = std::stoul(m[1]);
    char buf[4096];
    for (ssize_t n; r.body.size() < length && (n = ::read(fd, buf, sizeof buf)) > 0;) r.body.append(buf, static_cast<std::size_t>(n));
  }
  return r;
}
inline void send_raw(int fd, const std::string& text) { (void)!::write(fd, text.data(), text.size()); }
inline std::string post(const std::string& target, const std::string& body, const std::string& extra = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: tavernel.tail-x.ts.net\r\nContent-Type: application/json\r\n" +
         extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
inline constexpr const char* k_unskip = R"({"folder":"Inbox","key":"none"})";

// True when the peer closed the connection within the time (what it still sent is read and dropped).
inline bool closed_within(int fd, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  char buf[4096];
  for (auto now = Clock::now(); now < until; now = Clock::now()) {
    pollfd readable{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
    if (::poll(&readable, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
  }
  return false;
}

// Lets this process open up to 4,096 descriptors; false when fewer than 2,000 are allowed here.
inline bool enough_descriptors() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < 2000) return false;
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  return true;
}

// A connection to a Unix socket (reads wait up to 20 s); -1 when it can't connect.
inline int connect_unix(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  const timeval wait{k_read_wait_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// A loopback TCP connection: the end a phone would hold, and the server's end to hand over.
struct TcpPair {
  int phone = -1;
  int far = -1;
};
inline TcpPair tcp_pair() {
  TcpPair p;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(listener, 1) == 0 &&
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    p.phone = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval wait{k_read_wait_s, 0};
    ::setsockopt(p.phone, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (::connect(p.phone, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      p.far = ::accept(listener, nullptr, nullptr);
    }
  }
  ::close(listener);
  return p;
}

// Sends `record` with the descriptors over a Unix socket connection, as the helper does; the one
// byte of the server's answer, or 0 when it closed the connection without one.
inline char hand_over(int control, const std::string& record, std::vector<int> fds) {
  iovec part{const_cast<char*>(record.data()), record.size()};
  std::vector<char> space(CMSG_SPACE(sizeof(int) * std::max<std::size_t>(fds.size(), 1)));
  msghdr msg{};
  msg.msg_iov = &part;
  msg.msg_iovlen = 1;
  if (!fds.empty()) {
    msg.msg_control = space.data();
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  if (::sendmsg(control, &msg, MSG_NOSIGNAL) < 0) return 0;
  char answer = 0;
  return ::read(control, &answer, 1) == 1 ? answer : 0;
}

// A kept connection from a tailnet device with one request answered; its status (0: none came).
inline unsigned kept_from(const char* device, unsigned short relay, std::vector<int>& kept, const char* target = "/api/me") {
  const int fd = connect_from(device, relay);
  if (fd < 0) return 0;
  kept.push_back(fd);
  send_get(fd, target, "keep-alive");
  return std::string(target) == "/api/events" ? (read_until(fd, "\r\n\r\n").find("200 OK") != std::string::npos ? 200 : 0)
                                              : read_reply(fd).status;
}

// A server whose helper is the stand-in with a running node, started for each case.
class NetRunning : public ::testing::Test {
 protected:
  // Runs before the server starts.
  virtual void prepare() {}
  void SetUp() override {
    prepare();
    config_before = morvel_test::read_file(f.dir / "config" / "config.toml");
    f.start(f.fake(running_scenario(f)));
    status = f.net_until([](const auto& d) { return state_of(d) == "running"; });
    relay = relay_port(f);
    ASSERT_NE(relay, 0);
  }
  NetServe f;
  std::string config_before;
  nlohmann::json status;  // the first running status
  unsigned short relay = 0;
};

}  // namespace net_serve
