// The tailnet helper as the real `morvel serve` runs it: with the stand-in helper (its node from a
// scenario file), and with small scripts for helpers that misbehave.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/app_fixture.hpp"
#include "support/serve_process.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using morvel_test::log_of;
using morvel_test::Process;
using Clock = std::chrono::steady_clock;

constexpr const char* k_restart_text = "The Tailscale connection stopped; restarting it.";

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
  fs::path fake(const std::string& scenario) {
    dir.write("scenario.json", scenario);
    return script("helper.sh", "echo $$ > '" + (dir / "helper.pid").string() + "'\nexec '" MORVEL_BIN_DIR
                               "/morvel-net-fake' \"$@\"\n");
  }
  void start(const fs::path& helper, const std::string& log_filter = "morvel=info,morvel_core=info") {
    p = morvel_test::start(dir, std::nullopt, log_filter, "serve",
                           {"MORVEL_NET_BIN=" + helper.string(),
                            "MORVEL_NET_SCENARIO=" + (dir / "scenario.json").string()});
    port = morvel_test::wait_listening(p);
    ASSERT_NE(port, 0) << log_of(p);
  }
  nlohmann::json net() {
    const auto r = morvel_test::request(port, {"GET", "/api/net", {}, std::nullopt});
    EXPECT_EQ(r.status, 200u) << r.body;
    return nlohmann::json::parse(r.body);
  }
  // Polls GET /api/net until `ok` holds (up to `limit`); the last document.
  nlohmann::json net_until(const std::function<bool(const nlohmann::json&)>& ok, std::chrono::milliseconds limit = 5s) {
    const auto until = Clock::now() + limit;
    nlohmann::json doc = net();
    while (!ok(doc) && Clock::now() < until) {
      std::this_thread::sleep_for(20ms);
      doc = net();
    }
    return doc;
  }
  morvel_test::Reply logout(std::vector<std::pair<std::string, std::string>> headers = {}) {
    return morvel_test::request(port, {"POST", "/api/net/logout", std::move(headers), std::string()});
  }
  pid_t helper_pid() const {
    const std::string text = morvel_test::read_file(dir / "helper.pid");
    return text.empty() ? -1 : static_cast<pid_t>(std::stoi(text));
  }
  morvel_test::TempDir dir;
  Process p;
  unsigned short port = 0;
};

bool alive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  // A zombie no one has reaped yet is gone for our purposes.
  const std::string stat = morvel_test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (alive(pid) && Clock::now() < until) std::this_thread::sleep_for(10ms);
  return !alive(pid);
}

std::string state_of(const nlohmann::json& doc) { return doc.value("state", ""); }

constexpr const char* k_running = R"({"status": {"BackendState": "Running",
  "Self": {"DNSName": "tavernel.tail-x.ts.net.", "TailscaleIPs": ["100.64.0.1"], "UserID": 7},
  "User": {"7": {"LoginName": "dj@example.com", "DisplayName": "DJ"}}}, "journal": "JOURNAL"})";

std::string running_scenario(const NetServe& f) {
  std::string s = k_running;
  s.replace(s.find("JOURNAL"), 7, (f.dir / "journal").string());
  return s;
}

unsigned short relay_port(const NetServe& f);

TEST(NetServe, RunsTheHelperAllowsItsOwnerOnceAndSignsOut) {
  NetServe f;
  const std::string before = morvel_test::read_file(f.dir / "config" / "config.toml");
  f.start(f.fake(running_scenario(f)));
  const auto doc = f.net_until([](const auto& d) { return state_of(d) == "running"; });
  EXPECT_EQ(doc.dump(), R"({"auth_url":null,"error":null,"https":false,"ip":"100.64.0.1","login":"dj@example.com",)"
                        R"("name":"tavernel.tail-x.ts.net","state":"running"})");
  // The owner's login went into config.toml once, the comments kept.
  std::this_thread::sleep_for(300ms);
  const std::string after = morvel_test::read_file(f.dir / "config" / "config.toml");
  EXPECT_NE(after.find("\"dj@example.com\""), std::string::npos) << after;
  EXPECT_EQ(after.find("dj@example.com"), after.rfind("dj@example.com")) << after;
  EXPECT_EQ(std::count(after.begin(), after.end(), '#'), std::count(before.begin(), before.end(), '#'));
  const std::string log = log_of(f.p);
  EXPECT_NE(log.find("started morvel-net helper="), std::string::npos) << log;
  EXPECT_NE(log.find("allowed your own Tailscale login login=dj@example.com"), std::string::npos) << log;
  EXPECT_NE(log.find("on your tailnet name=tavernel.tail-x.ts.net login=dj@example.com"), std::string::npos) << log;

  // Through the relay the endpoints are refused, even though the relay's caller is anonymous.
  const auto relay = relay_port(f);
  ASSERT_NE(relay, 0);
  for (const char* method : {"GET", "POST"}) {
    const auto r = morvel_test::request(relay, {method, std::string("/api/net") + (method[0] == 'P' ? "/logout" : ""),
                                                {{"Host", "tavernel.tail-x.ts.net"}}, std::string()});
    EXPECT_EQ(r.status, 403u) << method << r.body;
  }
  // A page of another site can't sign the computer out.
  EXPECT_EQ(f.logout({{"Origin", "http://evil.example"}}).status, 403u);

  const auto out = f.logout();
  EXPECT_EQ(out.status, 202u) << out.body;
  EXPECT_EQ(out.body, "");
  const auto signed_out = f.net_until([](const auto& d) { return state_of(d) == "needs-login" && !d["auth_url"].is_null(); });
  EXPECT_EQ(signed_out["auth_url"], "https://login.example.invalid/a/after-logout") << signed_out;
  const std::string log2 = log_of(f.p);
  EXPECT_NE(log2.find("Sign in to Tailscale so your phone can reach Tavernel"), std::string::npos) << log2;
  EXPECT_EQ(log2.find("after-logout"), std::string::npos) << "the sign-in address is a bearer link\n" << log2;

  // SIGTERM: the helper sees the end of its input and closes; nothing is left running.
  const pid_t helper = f.helper_pid();
  ASSERT_TRUE(alive(helper));
  const auto sent = Clock::now();
  ::kill(f.p.pid, SIGTERM);
  EXPECT_EQ(morvel_test::wait_exit(f.p, 5s), 0) << log_of(f.p);
  EXPECT_LT(Clock::now() - sent, 3500ms);
  EXPECT_TRUE(gone_within(helper, 1s));
  EXPECT_NE(morvel_test::read_file(f.dir / "journal").find("close"), std::string::npos);
}

// A connection to the relay from a tailnet device, which the stand-in knows by its source address;
// reads wait up to 3 s. -1 when it can't connect.
int connect_from(const char* address, unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  const timeval wait{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_get(int fd, const std::string& target, const char* connection) {
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: tavernel.tail-x.ts.net\r\nConnection: " +
                          connection + "\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
}

// Reads until `needle` shows (or the connection ends, or a read waits too long); all read.
std::string read_until(int fd, const std::string& needle) {
  std::string got;
  char buf[4096];
  for (ssize_t n; got.find(needle) == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0;) {
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// One request to the relay from a tailnet device; the whole reply.
std::string from_device(const char* address, unsigned short port, const std::string& target) {
  const int fd = connect_from(address, port);
  if (fd < 0) return "";
  send_get(fd, target, "close");
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

// The relay's loopback port for tailnet port 80, from the stand-in's journal.
unsigned short relay_port(const NetServe& f) {
  std::smatch m;
  std::string journal;
  const std::regex listen(R"(listen 80 127\.0\.0\.1:(\d+))");
  for (int i = 0; i < 250 && !std::regex_search(journal, m, listen); ++i) {
    std::this_thread::sleep_for(20ms);
    journal = morvel_test::read_file(f.dir / "journal");
  }
  return m.empty() ? 0 : static_cast<unsigned short>(std::stoi(m[1]));
}

TEST(NetServe, APhoneGetsItsIdentityThroughTheHelperAndNothingElseIsBelieved) {
  NetServe f;
  // config.toml can't be written (its temporary sibling's name is taken by a folder): the owner is
  // allowed all the same, for this run.
  f.dir.write("config/config.toml.morvel-tmp/keep", "x");
  f.start(f.fake(running_scenario(f)));
  f.net_until([](const auto& d) { return state_of(d) == "running"; });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(morvel_test::read_file(f.dir / "config" / "config.toml").find("dj@example.com"), std::string::npos);
  EXPECT_NE(log_of(f.p).find("couldn't save your login in config.toml login=dj@example.com"), std::string::npos)
      << log_of(f.p);
  const auto relay = relay_port(f);
  ASSERT_NE(relay, 0);
  const std::string phone = from_device("127.0.0.2", relay, "/api/me");
  EXPECT_NE(phone.find("200 OK"), std::string::npos) << phone;
  EXPECT_NE(phone.find(R"({"login":"dj@example.com","name":"DJ Example")"), std::string::npos) << phone;
  EXPECT_NE(phone.find(R"("auth_mode":"tailscale")"), std::string::npos) << phone;
  const std::string tagged = from_device("127.0.0.3", relay, "/api/me");
  EXPECT_NE(tagged.find("403"), std::string::npos) << tagged;
  EXPECT_NE(tagged.find("not_signed_in"), std::string::npos) << tagged;

  // The phone's event stream: an event goes through the relay as it happens, not when a buffer fills.
  const int stream = connect_from("127.0.0.2", relay);
  ASSERT_GE(stream, 0);
  send_get(stream, "/api/events", "keep-alive");
  const std::string head = read_until(stream, "\r\n\r\n");
  EXPECT_NE(head.find("text/event-stream"), std::string::npos) << head;
  const auto sent = Clock::now();
  const auto changed = morvel_test::request(
      f.port, {"POST", "/api/inbox/unskip", {{"Content-Type", "application/json"}}, R"({"folder":"Inbox","key":"none"})"});
  EXPECT_EQ(changed.status, 204u) << changed.body;
  const std::string event = read_until(stream, "tracks.changed");
  const auto took = Clock::now() - sent;
  ::close(stream);
  EXPECT_NE(event.find("tracks.changed"), std::string::npos) << event;
  EXPECT_LT(took, 1s) << "the event took " << std::chrono::duration<double, std::milli>(took).count() << " ms";

  // A local process can't plant an identity (nor a refused visit for the app to Allow).
  const auto forged = morvel_test::request(
      f.port, {"GET", "/api/me", {{"X-Forwarded-For", "100.64.0.9"}, {"Tailscale-User-Login", "mallory@example.com"},
                                  {"Morvel-Relay-Secret", std::string(64, 'a')}}, std::nullopt});
  EXPECT_EQ(forged.status, 403u) << forged.body;
  EXPECT_NE(forged.body.find("not_signed_in"), std::string::npos) << forged.body;
  EXPECT_EQ(morvel_test::request(f.port, {"GET", "/api/devices/last-denied", {}, std::nullopt}).body, "null");
}

TEST(NetServe, AHelperThatExitsAtOnceIsRestartedWithGrowingPauses) {
  NetServe f;
  const fs::path starts = f.dir / "starts";
  f.start(f.script("quick.sh", "date +%s.%N >> '" + starts.string() + "'\nexit 3\n"));
  const auto doc = f.net_until([](const auto& d) { return state_of(d) == "stopped"; });
  EXPECT_EQ(doc["error"], k_restart_text);
  EXPECT_EQ(doc["https"], false);
  // The exited helper's input is still held: the write fails with the broken pipe.
  const auto out = f.logout();
  EXPECT_EQ(out.status, 500u) << out.body;
  EXPECT_NE(out.body, "") << out.body;
  std::this_thread::sleep_for(6800ms);
  std::vector<double> at;
  std::istringstream in(morvel_test::read_file(starts));
  for (double t; in >> t;) at.push_back(t);
  ASSERT_GE(at.size(), 3u) << log_of(f.p);
  EXPECT_NEAR(at[1] - at[0], 2.0, 0.6);
  EXPECT_NEAR(at[2] - at[1], 4.0, 0.6);
  EXPECT_NE(log_of(f.p).find("WARN morvel::net: morvel-net error=\"exited (exit status 3)\""), std::string::npos)
      << log_of(f.p);
  // SIGTERM mid-pause.
  const auto sent = Clock::now();
  ::kill(f.p.pid, SIGTERM);
  EXPECT_EQ(morvel_test::wait_exit(f.p, 5s), 0) << log_of(f.p);
  EXPECT_LT(Clock::now() - sent, 3500ms);
}

TEST(NetServe, AHelperThatCannotStartShowsStoppedAndLogoutFindsNoHelper) {
  for (const std::string bin : {"/nonexistent/morvel-net", "/tmp", "/etc/hostname", "/bin/cat"}) {
    NetServe f;
    if (bin == "/bin/cat") f.dir.write("data/tailscale", "a file where the helper's folder goes");
    f.start(bin);
    const auto doc = f.net_until([](const auto& d) { return state_of(d) == "stopped"; });
    EXPECT_EQ(doc["error"], k_restart_text) << bin;
    EXPECT_EQ(f.logout().status, 409u) << bin;
    EXPECT_NE(log_of(f.p).find("WARN morvel::net: morvel-net error="), std::string::npos) << log_of(f.p);
  }
}

TEST(NetServe, ReadsOnlyWellFormedStatusLines) {
  NetServe f;
  f.start(f.script("chatty.sh", R"(echo 'hello from a library'
echo '[1]'
echo '{"https":true}'
echo '{"state":"running","state":"running"}'
echo '{"state":"running","login":null,"name":null}'
head -c 2000000 /dev/zero | tr '\0' 'x'; echo
printf '{"state":"running","name":"\377"}\n'
printf '{"state":"needs-login","auth_url":"https://login.example.invalid/a/1"}\r\n'
printf '{"state":"stopped"}'
exec cat > /dev/null
)"));
  const auto doc = f.net_until([](const auto& d) { return state_of(d) == "needs-login"; });
  EXPECT_EQ(doc["auth_url"], "https://login.example.invalid/a/1") << doc;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(state_of(f.net()), "needs-login");  // the last line has no line end
}

TEST(NetServe, AHelperThatIgnoresItsInputIsKilledAtShutdown) {
  NetServe f;
  const fs::path pid = f.dir / "helper.pid";
  const fs::path fds = f.dir / "helper.fds";
  f.start(f.script("stubborn.sh", "trap '' TERM INT\nls -l /proc/$$/fd > '" + fds.string() + "'\necho $$ > '" +
                                      pid.string() + "'\necho '{\"state\":\"starting\"}'\nexec sleep 30 < /dev/null\n"));
  f.net_until([](const auto& d) { return state_of(d) == "starting"; });
  // Nothing of the server's but the standard descriptors: no listening socket (the port would stay
  // busy after the server), none of its event loop.
  const std::string open_fds = morvel_test::read_file(fds);
  EXPECT_EQ(open_fds.find("socket:"), std::string::npos) << open_fds;
  EXPECT_EQ(open_fds.find("anon_inode:"), std::string::npos) << open_fds;
  const pid_t helper = f.helper_pid();
  ASSERT_TRUE(alive(helper));
  const auto sent = Clock::now();
  ::kill(f.p.pid, SIGTERM);
  // Killed once its 3 seconds are up, while the server is still there to reap it.
  EXPECT_TRUE(gone_within(helper, 3500ms));
  const auto killed = Clock::now() - sent;
  EXPECT_GT(killed, 2800ms);
  EXPECT_LT(killed, 3500ms);
  // The server follows at once: about 0.2 s more in this sanitized build (its exit checks), which a
  // busy machine stretches; a server that waited for the helper by itself would take 30 s.
  EXPECT_EQ(morvel_test::wait_exit(f.p, 6s), 0) << log_of(f.p);
  EXPECT_LT(Clock::now() - sent, 4500ms);
}

TEST(NetServe, AHelperEndsWhenTheServerIsKilled) {
  NetServe f;
  f.start(f.fake(running_scenario(f)));
  f.net_until([](const auto& d) { return state_of(d) == "running"; });
  const pid_t helper = f.helper_pid();
  ASSERT_TRUE(alive(helper));
  ::kill(f.p.pid, SIGKILL);
  morvel_test::wait_exit(f.p, 2s);
  EXPECT_TRUE(gone_within(helper, 2s));
}

}  // namespace
