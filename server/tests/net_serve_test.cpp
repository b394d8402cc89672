// The tailnet helper as the real `morvel serve` runs it: with the stand-in helper (its node from a
// scenario file), and with small scripts for helpers that misbehave.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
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
  EXPECT_EQ(doc.dump(), R"({"auth_url":null,"error":null,"helper_error":null,"https":false,"ip":"100.64.0.1",)"
                        R"("login":"dj@example.com",)"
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

// The phone's side of a relayed request: one answer read whole (head, then a body of the length it
// announces); status 0 when the connection ended first.
struct PhoneReply {
  unsigned status = 0;
  std::string head;
  std::string body;
};
PhoneReply read_reply(int fd) {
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
void send_raw(int fd, const std::string& text) { (void)!::write(fd, text.data(), text.size()); }
std::string post(const std::string& target, const std::string& body, const std::string& extra = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: tavernel.tail-x.ts.net\r\nContent-Type: application/json\r\n" +
         extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
constexpr const char* k_unskip = R"({"folder":"Inbox","key":"none"})";

// True when the peer closed the connection within the time (what it still sent is read and dropped).
bool closed_within(int fd, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  char buf[4096];
  while (Clock::now() < until) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
  }
  return false;
}

TEST(NetServe, AQuietPhoneConnectionGetsTheServersAnswerAfterTheServerDroppedItsOwn) {
  // The server drops a connection after 1 s without a request here (75 s normally); the phone
  // sends its edit 1.6 s after the last one. A connection handed over to the server is given the
  // relay's idle time for phones. Relayed, the second run keeps the relay from dropping its server
  // connection on time by itself: only the check before reuse stands between the phone and a 502.
  const struct {
    bool handed_over;
    std::string limits;
  } runs[] = {{true, ""}, {false, ""}, {false, "upstream_idle_ms=600000"}};
  for (const auto& run : runs) {
    SCOPED_TRACE(run.limits + (run.handed_over ? " handed over" : " relayed"));
    NetServe f;
    f.fake(running_scenario(f));
    f.start(run.handed_over ? f.dir / "helper.sh" : f.relay_only(), "morvel=info,morvel_core=info",
            {"MORVEL_HTTP_IDLE_MS=1000", "MORVEL_NET_LIMITS=" + run.limits});
    f.net_until([](const auto& d) { return state_of(d) == "running"; });
    const auto relay = relay_port(f);
    ASSERT_NE(relay, 0);
    const int phone = connect_from("127.0.0.2", relay);
    ASSERT_GE(phone, 0);
    send_raw(phone, post("/api/inbox/unskip", k_unskip));
    EXPECT_EQ(read_reply(phone).status, 204u);
    std::this_thread::sleep_for(1600ms);
    send_raw(phone, post("/api/inbox/unskip", k_unskip));
    const auto again = read_reply(phone);
    EXPECT_EQ(again.status, 204u) << again.head << again.body;
    // A page whose own name points at the node sends that name: refused before the server.
    send_raw(phone, "GET /api/tracks HTTP/1.1\r\nHost: rebound.example\r\nOrigin: http://rebound.example\r\n\r\n");
    const auto rebound = read_reply(phone);
    EXPECT_EQ(rebound.status, 421u) << rebound.body;
    // One rule on both paths: an address that isn't the node's is another site's name too; the
    // node's own address is the node.
    send_raw(phone, "GET /api/tracks HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const auto literal = read_reply(phone);
    EXPECT_EQ(literal.status, 421u) << literal.body;
    EXPECT_NE(literal.body.find("wrong_host"), std::string::npos) << literal.body;
    send_raw(phone, "GET / HTTP/1.1\r\nHost: 100.64.0.2:80\r\n\r\n");
    EXPECT_EQ(read_reply(phone).status, 421u);
    send_raw(phone, "GET /api/me HTTP/1.1\r\nHost: 100.64.0.1\r\n\r\n");
    EXPECT_EQ(read_reply(phone).status, 200u);
    ::close(phone);
  }
}

TEST(NetServe, RelayedRequestsMustNameTheNodeAndADeadHelpersSecretIsForgotten) {
  NetServe f;
  const fs::path secret = f.dir / "secret";
  const fs::path stop = f.dir / "stop";
  f.start(f.script("relay.sh", "echo \"$MORVEL_NET_SECRET\" > '" + secret.string() +
                                   "'\necho '{\"state\":\"running\",\"name\":\"tavernel.tail-x.ts.net\",\"ip\":\"100.64.0.1\","
                                   "\"login\":\"dj@example.com\",\"https\":false}'\nwhile [ ! -e '" + stop.string() +
                                   "' ]; do sleep 0.05; done\nexit 1\n"));
  f.net_until([](const auto& d) { return state_of(d) == "running"; });
  std::string key = morvel_test::read_file(secret);
  ASSERT_FALSE(key.empty());
  key.pop_back();
  // What the helper sends for a phone, with the Host that the phone's page sent.
  const auto relayed = [&](const std::string& host) {
    return morvel_test::request(f.port, {"GET", "/api/me", {{"Host", host}, {"X-Forwarded-For", "100.64.0.9"},
                                                            {"Tailscale-User-Login", "dj@example.com"},
                                                            {"Morvel-Relay-Secret", key}}, std::nullopt});
  };
  const struct {
    const char* host;
    unsigned status;
  } cases[] = {
      {"tavernel.tail-x.ts.net", 200}, {"Tavernel.Tail-X.TS.net.", 200}, {"tavernel", 200},
      {"tavernel:443", 200},           {"100.64.0.1:80", 200},           {"[fd7a:115c:a1e0::1]", 200},
      {"rebound.example", 421},        {"tavernel.tail-x.ts.net.rebound.example", 421},
      {"tavernel:8080", 200},          {"127.0.0.1:8686", 200},          {"tavernel:x", 421},
      {"", 421},
  };
  for (const auto& c : cases) {
    const auto r = relayed(c.host);
    EXPECT_EQ(r.status, c.status) << c.host << ": " << r.body;
    if (c.status == 421) {
      EXPECT_NE(r.body.find(R"("code":"wrong_host")"), std::string::npos) << r.body;
    }
  }
  // The helper exits: its secret speaks for nobody any more, though the next run is seconds away.
  f.dir.write("stop", "");
  f.net_until([](const auto& d) { return state_of(d) == "stopped"; });
  const auto after = relayed("tavernel.tail-x.ts.net");
  EXPECT_EQ(after.status, 403u) << after.body;
  EXPECT_NE(after.body.find("not_signed_in"), std::string::npos) << after.body;
}

// Lets this process open up to 4,096 descriptors; false when fewer than 2,000 are allowed here.
bool enough_descriptors() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < 2000) return false;
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  return true;
}

TEST(NetServe, ManyPhoneConnectionsLeaveTheComputersOwnCallersRoom) {
  // 1,300 connections through the relay, each with a request, from 30 tailnet addresses; the helper
  // may open as many descriptors as the server. Devices the tailnet knows (tagged ones here) are
  // handed over to the server; those it doesn't know are relayed.
  if (!enough_descriptors()) GTEST_SKIP() << "too few descriptors allowed here";
  for (const bool known : {true, false}) {
    SCOPED_TRACE(known ? "handed over" : "relayed");
    NetServe f;
    nlohmann::json scenario = nlohmann::json::parse(running_scenario(f));
    if (known) {
      for (int i = 1; i <= 30; ++i) {
        scenario["whois"]["127.1.0." + std::to_string(i)] = {{"Node", {{"Tags", {"tag:server"}}}},
                                                             {"UserProfile", {{"LoginName", "tagged-devices"}}}};
      }
    }
    f.start(f.fake(scenario.dump(), "ulimit -n 4096 2>/dev/null\n"));
    f.net_until([](const auto& d) { return state_of(d) == "running"; });
    const auto relay = relay_port(f);
    ASSERT_NE(relay, 0);
    std::vector<int> phones;
    for (int i = 0; i < 1300; ++i) {
      const std::string source = "127.1.0." + std::to_string(1 + i % 30);
      const int fd = connect_from(source.c_str(), relay);
      if (fd < 0) break;
      send_get(fd, "/api/me", "keep-alive");
      phones.push_back(fd);
    }
    EXPECT_EQ(phones.size(), 1300u);
    std::this_thread::sleep_for(1s);
    const auto sent = Clock::now();
    morvel_test::Client local(f.port, 5s);
    const auto me = local.send({"GET", "/api/me", {}, std::nullopt});
    EXPECT_EQ(me.status, 200u);
    EXPECT_LT(Clock::now() - sent, 2s);
    // The first phones reached the server (which refused them: they have no identity); the last
    // ones were told the relay is full.
    EXPECT_EQ(read_reply(phones.front()).status, 403u);
    EXPECT_EQ(read_reply(phones.back()).status, 503u);
    for (const int fd : phones) ::close(fd);
  }
}

TEST(NetServe, StalledOrRefusedUploadsEndAtOnce) {
  // A phone connection the server took over (its own read limit then holds), and one relayed (a
  // helper given no handoff socket: the relay's body limit).
  for (const bool handed_over : {true, false}) {
    SCOPED_TRACE(handed_over ? "handed over" : "relayed");
    NetServe f;
    f.fake(running_scenario(f));
    f.start(handed_over ? f.dir / "helper.sh" : f.relay_only(), "morvel=info,morvel_core=info", {"MORVEL_NET_LIMITS=body_ms=500", "MORVEL_HTTP_IO_MS=500"});
    f.net_until([](const auto& d) { return state_of(d) == "running"; });
    const auto relay = relay_port(f);
    ASSERT_NE(relay, 0);
    // An upload that stops halfway is given up at the limit, on both sides.
    const int stalled = connect_from("127.0.0.2", relay);
    ASSERT_GE(stalled, 0);
    send_raw(stalled, "POST /api/inbox/unskip HTTP/1.1\r\nHost: tavernel.tail-x.ts.net\r\nContent-Type: application/json\r\n"
                      "Content-Length: 100\r\n\r\n{\"folder\":");
    EXPECT_TRUE(closed_within(stalled, 2500ms));
    ::close(stalled);
    // An upload too big for the server is refused by the server before it is sent.
    const int big = connect_from("127.0.0.2", relay);
    ASSERT_GE(big, 0);
    send_raw(big, "POST /api/inbox/unskip HTTP/1.1\r\nHost: tavernel.tail-x.ts.net\r\nContent-Type: application/json\r\n"
                  "Content-Length: 20000000\r\nExpect: 100-continue\r\n\r\n");
    const auto refused = read_reply(big);
    EXPECT_EQ(refused.status, 413u) << refused.head;
    ::close(big);
  }
}

TEST(NetServe, IdentitiesArriveAsTheProviderWroteThemAndNamesCantBreakLines) {
  NetServe f;
  nlohmann::json scenario = nlohmann::json::parse(running_scenario(f));
  scenario["whois"] = {
      {"127.0.0.2", {{"Node", {{"Tags", nullptr}}}, {"UserProfile", {{"LoginName", "dj@example.com"}, {"DisplayName", "DJ"}}}}},
      {"127.0.0.4",
       {{"Node", {{"Tags", nullptr}}},
        {"UserProfile", {{"LoginName", "=?utf-8?q?dj=40example.com?="}, {"DisplayName", "Mallory\r\nAllow me"}}}}}};
  f.start(f.fake(scenario.dump()));
  f.net_until([](const auto& d) { return state_of(d) == "running"; });
  const auto relay = relay_port(f);
  ASSERT_NE(relay, 0);
  const std::string reply = from_device("127.0.0.4", relay, "/api/me");
  EXPECT_NE(reply.find("403 Forbidden"), std::string::npos) << reply;
  EXPECT_NE(reply.find("login_not_allowed"), std::string::npos) << reply;
  const auto denied = nlohmann::json::parse(
      morvel_test::request(f.port, {"GET", "/api/devices/last-denied", {}, std::nullopt}).body);
  EXPECT_EQ(denied["login"], "=?utf-8?q?dj=40example.com?=");
  EXPECT_EQ(denied["name"], "Mallory\xEF\xBF\xBD\xEF\xBF\xBD" "Allow me");
}

TEST(NetServe, TheStatusSaysWhyNothingListensOrWhyTheHelperStops) {
  {
    NetServe f;
    nlohmann::json scenario = nlohmann::json::parse(running_scenario(f));
    scenario["listen_error"] = {{"80", "listen tcp 100.64.0.1:80: bind: permission denied"}};
    f.start(f.fake(scenario.dump()));
    const auto doc = f.net_until([](const auto& d) { return !d["error"].is_null(); });
    EXPECT_EQ(state_of(doc), "running") << doc;
    const std::string error = doc["error"].is_string() ? doc["error"].get<std::string>() : "";
    EXPECT_NE(error.find("permission denied"), std::string::npos) << doc;
    EXPECT_NE(error.find("setcap cap_net_bind_service=+ep"), std::string::npos) << doc;
    EXPECT_EQ(doc["helper_error"], doc["error"]);
  }
  {
    NetServe f;
    nlohmann::json scenario = nlohmann::json::parse(running_scenario(f));
    const std::string why = "no tailnet daemon at /run/tailscale/tailscaled.sock: is tailscaled running?";
    scenario["start_error"] = why;
    f.start(f.fake(scenario.dump()));
    // Two runs, both failing the same way: the reason is logged once, and shown between the runs.
    const auto journal = f.dir / "journal";
    const auto starts = [&] {
      const std::string text = morvel_test::read_file(journal);
      std::size_t n = 0;
      for (std::size_t at = 0; (at = text.find("start\n", at)) != std::string::npos; at += 6) ++n;
      return n;
    };
    const auto until = Clock::now() + 20s;  // the first pause is 2 s; a loaded machine starts slowly
    while (starts() < 2 && Clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_GE(starts(), 2u);
    // Between runs: the helper's own line (stopped, its error) is replaced by the wait for the next run.
    const auto doc = f.net_until([](const auto& d) { return state_of(d) == "stopped" && d["error"] == k_restart_text; });
    EXPECT_EQ(doc["error"], k_restart_text) << doc;
    EXPECT_EQ(doc["helper_error"], why) << doc;
    std::this_thread::sleep_for(300ms);
    const std::string log = log_of(f.p);
    const auto first = log.find(why);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(first, log.rfind(why)) << log;

    // A later run that dies before saying anything is not explained by the earlier run's words.
    f.script("helper.sh", "exit 3\n");
    const auto quiet_until = Clock::now() + 20s;
    while (log_of(f.p).find("exit status 3") == std::string::npos && Clock::now() < quiet_until)
      std::this_thread::sleep_for(50ms);
    const std::string later = log_of(f.p);
    const auto line_at = later.find("exit status 3");
    ASSERT_NE(line_at, std::string::npos) << later;
    const auto line_start = later.rfind('\n', line_at);
    EXPECT_EQ(later.substr(line_start, later.find('\n', line_at) - line_start).find("reason="), std::string::npos)
        << later;
    EXPECT_TRUE(f.net()["helper_error"].is_null()) << f.net();
  }
}

// A connection to a Unix socket (reads wait up to 3 s); -1 when it can't connect.
int connect_unix(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  const timeval wait{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(NetServe, TheHelperReachesTheServerThroughAPrivateUnixSocket) {
  if (!enough_descriptors()) GTEST_SKIP() << "too few descriptors allowed here";
  NetServe f;
  // What a killed server leaves: its socket's folder (opened up since) and the socket's file.
  const fs::path folder = f.dir / "data" / "relay";
  const fs::path socket = folder / "server.sock";
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  {
    const int stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
  }
  // The helper's TCP address leads nowhere (a later --upstream wins) and it has no handoff socket:
  // only this socket reaches the server.
  f.fake(running_scenario(f));
  f.start(f.script("unix-only.sh", "MORVEL_NET_HANDOFF_SOCKET= exec '" + (f.dir / "helper.sh").string() +
                                       "' \"$@\" --upstream http://127.0.0.1:1\n"));
  f.net_until([](const auto& d) { return state_of(d) == "running"; });
  EXPECT_EQ(mode_of(folder) & 07777, 0700u);
  EXPECT_TRUE(S_ISSOCK(mode_of(socket)));
  EXPECT_EQ(mode_of(socket) & 07777, 0600u);
  const auto relay = relay_port(f);
  ASSERT_NE(relay, 0);
  const std::string phone = from_device("127.0.0.2", relay, "/api/me");
  EXPECT_NE(phone.find("200 OK"), std::string::npos) << phone;
  EXPECT_NE(phone.find(R"("auth_mode":"tailscale")"), std::string::npos) << phone;

  // Straight to the socket, without the helper's secret: never this computer's own caller, and no
  // identity believed.
  for (const std::string extra : {"", "X-Forwarded-For: 100.64.0.9\r\nTailscale-User-Login: dj@example.com\r\n"}) {
    const int fd = connect_unix(socket);
    ASSERT_GE(fd, 0);
    send_raw(fd, "GET /api/me HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "Connection: close\r\n\r\n");
    const auto r = read_reply(fd);
    ::close(fd);
    EXPECT_EQ(r.status, 403u) << extra << r.head;
    EXPECT_NE(r.body.find("not_signed_in"), std::string::npos) << r.body;
  }

  // The socket takes no more than the relay's share of the server's connections: 1,100 held open
  // there leave this computer's own callers room.
  std::vector<int> held;
  for (int i = 0; i < 1100; ++i) {
    const int fd = connect_unix(socket);
    if (fd < 0) break;
    held.push_back(fd);
  }
  EXPECT_EQ(held.size(), 1100u);
  const auto until = Clock::now() + 10s;
  while (log_of(f.p).find("holds all the connections it may") == std::string::npos && Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(log_of(f.p).find("holds all the connections it may"), std::string::npos) << log_of(f.p);
  // (Two callers, both kept: the first may take the slot the server's TCP listener holds ready.)
  const auto sent = Clock::now();
  morvel_test::Client first(f.port, 5s);
  morvel_test::Client second(f.port, 5s);
  EXPECT_EQ(first.send({"GET", "/api/me", {}, std::nullopt}).status, 200u);
  EXPECT_EQ(second.send({"GET", "/api/me", {}, std::nullopt}).status, 200u);
  EXPECT_LT(Clock::now() - sent, 2s);
  for (const int fd : held) ::close(fd);

  ::kill(f.p.pid, SIGTERM);
  EXPECT_EQ(morvel_test::wait_exit(f.p, 5s), 0) << log_of(f.p);
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
}

TEST(NetServe, WithoutItsSocketTheHelperRelaysOverTcp) {
  NetServe f;
  f.dir.write("data/relay", "a file where the socket's folder goes");
  f.start(f.fake(running_scenario(f)));
  f.net_until([](const auto& d) { return state_of(d) == "running"; });
  const auto relay = relay_port(f);
  ASSERT_NE(relay, 0);
  const std::string phone = from_device("127.0.0.2", relay, "/api/me");
  EXPECT_NE(phone.find("200 OK"), std::string::npos) << phone;
  const std::string log = log_of(f.p);
  EXPECT_NE(log.find("no Unix socket for morvel-net; it relays over TCP"), std::string::npos) << log;
  EXPECT_NE(log.find("relay: not a folder"), std::string::npos) << log;
}

}  // namespace

namespace {

// A loopback TCP connection: the end a phone would hold, and the server's end to hand over.
struct TcpPair {
  int phone = -1;
  int far = -1;
};
TcpPair tcp_pair() {
  TcpPair p;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(listener, 1) == 0 &&
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    p.phone = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval wait{3, 0};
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
char hand_over(int control, const std::string& record, std::vector<int> fds) {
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

}  // namespace

TEST(NetServe, AHandedOverPhoneConnectionIsAlwaysARelayedCallerWithTheHelpersIdentityOnly) {
  NetServe f;
  nlohmann::json scenario = nlohmann::json::parse(running_scenario(f));
  scenario["whois"] = {
      {"127.0.0.2", {{"Node", {{"Tags", nullptr}}}, {"UserProfile", {{"LoginName", "dj@example.com"}, {"DisplayName", "DJ"}}}}},
      {"127.0.0.1", {{"Node", {{"Tags", {"tag:server"}}}}, {"UserProfile", {{"LoginName", "tagged-devices"}}}}}};
  f.fake(scenario.dump());
  // The helper notes its run's secret; neither its server socket nor its TCP address leads anywhere,
  // so a phone's request can reach the server only as a handed-over connection.
  const fs::path secret_file = f.dir / "secret";
  f.start(f.script("handoff-only.sh", "echo \"$MORVEL_NET_SECRET\" > '" + secret_file.string() +
                                          "'\nMORVEL_NET_SERVER_SOCKET=/nonexistent/server.sock exec '" +
                                          (f.dir / "helper.sh").string() + "' \"$@\" --upstream http://127.0.0.1:1\n"),
          "morvel=info,morvel_core=info", {"MORVEL_NET_LIMITS=per_peer=2"});
  f.net_until([](const auto& d) { return state_of(d) == "running"; });
  const fs::path handoff = f.dir / "data" / "relay" / "handoff.sock";
  EXPECT_EQ(mode_of(handoff) & 07777, 0600u);
  const auto relay = relay_port(f);
  ASSERT_NE(relay, 0);
  std::string secret = morvel_test::read_file(secret_file);
  ASSERT_FALSE(secret.empty());
  secret.pop_back();

  // The phone's forged identity, forwarding and secret headers are dropped; the helper's hold, on
  // every request of the kept connection.
  const std::string forged = "Tailscale-User-Login: mallory@example.com\r\nTailscale-User-Name: M\r\n"
                             "X-Forwarded-For: 100.64.0.9\r\nTailscale-Funnel-Request: ?1\r\nMorvel-Relay-Secret: " +
                             secret + "\r\n";
  const int phone = connect_from("127.0.0.2", relay);
  ASSERT_GE(phone, 0);
  for (int i = 0; i < 2; ++i) {
    send_raw(phone, "GET /api/me HTTP/1.1\r\nHost: tavernel.tail-x.ts.net\r\n" + forged + "\r\n");
    const auto me = read_reply(phone);
    EXPECT_EQ(me.status, 200u) << me.head;
    EXPECT_NE(me.body.find(R"({"login":"dj@example.com","name":"DJ")"), std::string::npos) << me.body;
  }
  // Another site's name is refused there too.
  send_raw(phone, "GET /api/tracks HTTP/1.1\r\nHost: rebound.example\r\nOrigin: http://rebound.example\r\n\r\n");
  EXPECT_EQ(read_reply(phone).status, 421u);
  // The helper's cap per tailnet device holds for connections it handed over: a third from the phone waits for none.
  const int second = connect_from("127.0.0.2", relay);
  ASSERT_GE(second, 0);
  send_get(second, "/api/me", "keep-alive");
  EXPECT_EQ(read_reply(second).status, 200u);
  const int third = connect_from("127.0.0.2", relay);
  ASSERT_GE(third, 0);
  send_get(third, "/api/me", "keep-alive");
  EXPECT_EQ(read_reply(third).status, 503u);
  ::close(third);
  ::close(second);
  // A device on the loopback address is no local caller; sending this computer's own Host, it is
  // refused as by the relay (that address isn't the node's).
  const int looped = connect_from("127.0.0.1", relay);
  ASSERT_GE(looped, 0);
  send_raw(looped, "GET /api/me HTTP/1.1\r\nHost: 100.64.0.1\r\n" + forged + "\r\n");
  const auto not_local = read_reply(looped);
  EXPECT_EQ(not_local.status, 403u) << not_local.head;
  EXPECT_NE(not_local.body.find("not_signed_in"), std::string::npos) << not_local.body;
  send_raw(looped, "GET /api/me HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(f.port) + "\r\n" + forged + "\r\n");
  const auto own_host = read_reply(looped);
  EXPECT_EQ(own_host.status, 421u) << own_host.head;
  EXPECT_NE(own_host.body.find("wrong_host"), std::string::npos) << own_host.body;
  ::close(looped);

  // Handovers made by hand: only a well-formed record with the run's secret and one connected TCP
  // socket is taken; the connection of any other is closed.
  const nlohmann::json good = {{"secret", secret}, {"peer", "100.64.0.9"}, {"hosts", {"127.0.0.1"}}};
  const auto with = [&](const char* key, nlohmann::json value) {
    auto doc = good;
    doc[key] = std::move(value);
    return doc.dump();
  };
  enum class Sent { connection, two, listening, unconnected, udp };
  const struct {
    const char* what;
    std::string record;
    Sent sent;
    bool over_relay_socket;
    unsigned status;  // of the phone's request afterwards; 0: its connection was closed
  } cases[] = {
      {"no identity", good.dump(), Sent::connection, false, 403},
      {"identity", with("identity", {{"login", "dj@example.com"}, {"name", "DJ"}}), Sent::connection, false, 200},
      {"a control character in the name (replaced)", with("identity", {{"login", "dj@example.com"}, {"name", "D\rJ"}}),
       Sent::connection, false, 200},
      {"wrong secret", with("secret", std::string(64, 'a')), Sent::connection, false, 0},
      {"no secret", nlohmann::json{{"peer", "100.64.0.9"}, {"hosts", {"127.0.0.1"}}}.dump(), Sent::connection, false, 0},
      {"the old line format", "morvel-handoff 1\nsecret " + secret + "\npeer 100.64.0.9\n", Sent::connection, false, 0},
      {"oversize", with("pad", std::string(40000, 'x')), Sent::connection, false, 0},
      {"two connections", good.dump(), Sent::two, false, 0},
      {"a listening socket", good.dump(), Sent::listening, false, 0},
      {"a socket never connected", good.dump(), Sent::unconnected, false, 0},
      {"a UDP socket", good.dump(), Sent::udp, false, 0},
      {"over the relay's socket", good.dump(), Sent::connection, true, 0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    // Each from a device of its own: the server's cap per device (2 here) never meets the last
    // case's connection while it closes.
    std::string record = c.record;
    if (const auto at = record.find("100.64.0.9"); at != std::string::npos) {
      record.replace(at, 10, "100.64.1." + std::to_string(i + 1));
    }
    const auto first = tcp_pair();
    const auto extra = tcp_pair();
    ASSERT_GE(first.far, 0);
    ASSERT_GE(extra.far, 0);
    const int control = connect_unix(c.over_relay_socket ? f.dir / "data" / "relay" / "server.sock" : handoff);
    ASSERT_GE(control, 0);
    int odd = -1;
    if (c.sent == Sent::listening || c.sent == Sent::unconnected) {
      odd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      ::inet_pton(AF_INET, "127.0.0.1", &any.sin_addr);
      if (c.sent == Sent::listening) {
        ASSERT_EQ(::bind(odd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        ASSERT_EQ(::listen(odd, 1), 0);
      }
    } else if (c.sent == Sent::udp) {
      odd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    std::vector<int> fds{odd >= 0 ? odd : first.far};
    if (c.sent == Sent::two) fds.push_back(extra.far);
    const char answer = hand_over(control, record, fds);
    EXPECT_EQ(answer == 'k', c.status != 0) << answer;
    for (const int fd : {first.far, extra.far, extra.phone, odd}) {
      if (fd >= 0) ::close(fd);
    }
    send_raw(first.phone, "GET /api/me HTTP/1.1\r\nHost: 127.0.0.1\r\n" + forged + "\r\n");
    const auto r = read_reply(first.phone);
    EXPECT_EQ(r.status, c.status) << r.head << r.body;
    ::close(first.phone);
    ::close(control);
  }
  const std::string log = log_of(f.p);
  EXPECT_NE(log.find("reason=\"what came with it isn't a connected TCP socket\""), std::string::npos) << log;
  EXPECT_NE(log.find("refused a connection handed over on the helper's socket reason=\"the record doesn't carry the "
                     "running helper's secret\""),
            std::string::npos)
      << log;

  // A handed-over connection ends with the server.
  const int kept = connect_from("127.0.0.2", relay);
  ASSERT_GE(kept, 0);
  send_get(kept, "/api/me", "keep-alive");
  EXPECT_EQ(read_reply(kept).status, 200u);
  ::kill(f.p.pid, SIGTERM);
  EXPECT_EQ(morvel_test::wait_exit(f.p, 5s), 0) << log_of(f.p);
  EXPECT_TRUE(closed_within(kept, 1s));
  ::close(kept);
  ::close(phone);
}

namespace {

// The relay's loopback port for tailnet port 80 in the helper's `run`th run (from 1), from the
// stand-in's journal; 0 when it doesn't show in time.
unsigned short relay_port_of_run(const NetServe& f, std::size_t run) {
  const std::regex listen(R"(listen 80 127\.0\.0\.1:(\d+))");
  for (int i = 0; i < 1000; ++i) {
    const std::string journal = morvel_test::read_file(f.dir / "journal");
    std::size_t n = 0;
    for (std::sregex_iterator it(journal.begin(), journal.end(), listen), end; it != end; ++it) {
      if (++n == run) return static_cast<unsigned short>(std::stoi((*it)[1]));
    }
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

// A kept connection from a tailnet device with one request answered; its status (0: none came).
unsigned kept_from(const char* device, unsigned short relay, std::vector<int>& kept, const char* target = "/api/me") {
  const int fd = connect_from(device, relay);
  if (fd < 0) return 0;
  kept.push_back(fd);
  send_get(fd, target, "keep-alive");
  return std::string(target) == "/api/events" ? (read_until(fd, "\r\n\r\n").find("200 OK") != std::string::npos ? 200 : 0)
                                              : read_reply(fd).status;
}

}  // namespace

TEST(NetServe, TheServerHoldsTheHandedOverConnectionsCapsAcrossHelperRunsAndEndsThemWithTheirRun) {
  // The server keeps 40 connections here, 24 of them the helper's share; a device may hold 3. One
  // phone holds its event stream and two more; seven tagged devices fill the rest of the share.
  NetServe f;
  nlohmann::json scenario = nlohmann::json::parse(running_scenario(f));
  std::vector<std::string> tagged;
  for (int i = 10; i <= 17; ++i) {
    tagged.push_back("127.0.0." + std::to_string(i));
    scenario["whois"][tagged.back()] = {{"Node", {{"Tags", {"tag:server"}}}}, {"UserProfile", {{"LoginName", "tagged-devices"}}}};
  }
  scenario["whois"]["127.0.0.2"] = {{"Node", {{"Tags", nullptr}}},
                                    {"UserProfile", {{"LoginName", "dj@example.com"}, {"DisplayName", "DJ"}}}};
  f.fake(scenario.dump());
  const fs::path secret_file = f.dir / "secret";
  f.start(f.script("noting.sh", "echo \"$MORVEL_NET_SECRET\" > '" + secret_file.string() + "'\nexec '" +
                                    (f.dir / "helper.sh").string() + "' \"$@\"\n"),
          "morvel=info,morvel_core=info", {"MORVEL_NET_LIMITS=per_peer=3", "MORVEL_HTTP_MAX_CONNECTIONS=40"});
  f.net_until([](const auto& d) { return state_of(d) == "running"; });
  const fs::path handoff = f.dir / "data" / "relay" / "handoff.sock";
  const auto secret = [&] {
    std::string s = morvel_test::read_file(secret_file);
    if (!s.empty()) s.pop_back();
    return s;
  };
  // A connection handed over by hand with the run's secret, from `peer`: the phone's end, or -1
  // when the server didn't take it.
  const auto by_hand = [&](const char* peer) {
    const auto pair = tcp_pair();
    const int control = connect_unix(handoff);
    const nlohmann::json record = {{"secret", secret()}, {"peer", peer}, {"hosts", {"tavernel.tail-x.ts.net"}}};
    const char answer = hand_over(control, record.dump(), {pair.far});
    ::close(pair.far);
    ::close(control);
    if (answer == 'k') return pair.phone;
    ::close(pair.phone);
    return -1;
  };
  // Fills the share: the phone's three (a fourth refused), then three from each tagged device but
  // the last, which finds the share full. Every answer comes at once.
  const auto fill = [&](unsigned short relay, std::vector<int>& kept) {
    EXPECT_EQ(kept_from("127.0.0.2", relay, kept, "/api/events"), 200u);
    EXPECT_EQ(kept_from("127.0.0.2", relay, kept), 200u);
    EXPECT_EQ(kept_from("127.0.0.2", relay, kept), 200u);
    EXPECT_EQ(kept_from("127.0.0.2", relay, kept), 503u);
    for (std::size_t d = 0; d + 1 < tagged.size(); ++d) {
      for (int i = 0; i < 3; ++i) EXPECT_EQ(kept_from(tagged[d].c_str(), relay, kept), 403u) << tagged[d];
    }
    EXPECT_EQ(kept_from(tagged.back().c_str(), relay, kept), 503u);
  };

  std::vector<int> first_run;
  const auto relay = relay_port_of_run(f, 1);
  ASSERT_NE(relay, 0);
  fill(relay, first_run);
  // The server's own count: a connection handed over past the share is answered 503 at once.
  const int over = by_hand("100.64.0.9");
  ASSERT_GE(over, 0);
  send_get(over, "/api/me", "close");
  EXPECT_EQ(read_reply(over).status, 503u);
  ::close(over);

  // The helper dies: every connection it handed over closes, the phone's event stream included.
  const pid_t helper = f.helper_pid();
  ::kill(helper, SIGKILL);
  for (const int fd : first_run) EXPECT_TRUE(closed_within(fd, 5s));
  for (const int fd : first_run) ::close(fd);

  // The next run counts from nothing, and so may the server: the share is free at once, and the
  // phone again gets three connections, not six.
  const auto again = relay_port_of_run(f, 2);
  ASSERT_NE(again, 0);
  f.net_until([](const auto& d) { return state_of(d) == "running"; });
  std::vector<int> second_run;
  fill(again, second_run);
  for (const int fd : second_run) ::close(fd);

  // Whatever the helper counts, the server holds each device to its cap by itself.
  std::vector<int> by_peer;
  for (int i = 0; i < 20 && by_peer.size() < 3; ++i) {
    // (The connections closed just now may still be going.)
    const int fd = by_hand("100.64.0.9");
    if (fd < 0) continue;
    send_get(fd, "/api/me", "keep-alive");
    if (read_reply(fd).status == 403u) {
      by_peer.push_back(fd);
    } else {
      ::close(fd);
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_EQ(by_peer.size(), 3u);
  const int fourth = by_hand("100.64.0.9");
  ASSERT_GE(fourth, 0);
  send_get(fourth, "/api/me", "close");
  EXPECT_EQ(read_reply(fourth).status, 503u);
  ::close(fourth);
  for (const int fd : by_peer) ::close(fd);
  EXPECT_NE(log_of(f.p).find("too many connections handed over; answered 503"), std::string::npos) << log_of(f.p);
}

TEST(NetServe, RepeatedRefusalsAreLoggedOnceThenCounted) {
  // The first of a kind is logged whole; what follows within the window (3 s here, a minute
  // normally) is counted, on the handed-over path by the server and on the relayed one by the relay.
  for (const bool handed_over : {true, false}) {
    SCOPED_TRACE(handed_over ? "handed over" : "relayed");
    NetServe f;
    f.fake(running_scenario(f));
    f.start(handed_over ? f.dir / "helper.sh" : f.relay_only(), "morvel=info,morvel_core=info",
            {"MORVEL_REFUSAL_WINDOW_MS=3000"});
    f.net_until([](const auto& d) { return state_of(d) == "running"; });
    const auto relay = relay_port(f);
    ASSERT_NE(relay, 0);
    const int phone = connect_from("127.0.0.2", relay);
    ASSERT_GE(phone, 0);
    for (int i = 0; i < 200; ++i) {
      send_raw(phone, "GET /api/tracks HTTP/1.1\r\nHost: evil.example\r\n\r\n");
      ASSERT_EQ(read_reply(phone).status, 421u) << i;
    }
    ::close(phone);
    // (The window may end while the requests still come: then more than one count, 199 in all.)
    const std::regex whole(handed_over ? "refused a handed-over request for another site's name host=evil\\.example"
                                       : "refused a request for another site's name from 127\\.0\\.0\\.2: Host evil\\.example");
    const std::regex counted(handed_over ? "for another site's name device=127\\.0\\.0\\.2 repeated=(\\d+)"
                                         : "for another site's name from 127\\.0\\.0\\.2 (\\d+) more times");
    const auto sum = [&](const std::string& log) {
      int n = 0;
      for (std::sregex_iterator it(log.begin(), log.end(), counted), end; it != end; ++it) n += std::stoi((*it)[1]);
      return n;
    };
    const auto until = Clock::now() + 15s;
    while (sum(log_of(f.p)) < 199 && Clock::now() < until) std::this_thread::sleep_for(50ms);
    const std::string log = log_of(f.p);
    EXPECT_EQ(sum(log), 199) << log;
    EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), whole), std::sregex_iterator()), 1) << log;
  }
}

TEST(NetServe, WithoutATailnetDaemonTheHelperSaysSoOnceAndWaitsForIt) {
  NetServe f;
  nlohmann::json scenario = nlohmann::json::parse(running_scenario(f));
  const fs::path daemon = f.dir / "tailscaled.sock";
  scenario["daemon"] = daemon.string();
  f.start(f.fake(scenario.dump()));
  const auto doc = f.net_until([](const auto& d) { return state_of(d) == "stopped" && !d["helper_error"].is_null(); });
  const std::string why = "no tailnet daemon at " + daemon.string() + ": is tailscaled running?";
  EXPECT_EQ(doc["helper_error"], why) << doc;
  // Quiet while nothing changes: the helper isn't started again, the reason isn't repeated. (A
  // helper that exits would have been started again after 2 and 4 s by now.)
  std::this_thread::sleep_for(7s);
  const std::string quiet = log_of(f.p);
  EXPECT_EQ(morvel_test::count_in_log_of(f.p, "started morvel-net"), 1u) << quiet;
  EXPECT_EQ(morvel_test::count_in_log_of(f.p, why), 1u) << quiet;
  EXPECT_NE(quiet.find("WARN morvel::net: phones can't reach Tavernel reason="), std::string::npos) << quiet;
  EXPECT_EQ(f.net()["helper_error"], why);
  // The daemon's socket appears: the node starts within a few seconds, in the same helper.
  f.dir.write("tailscaled.sock", "");
  const auto running = f.net_until([](const auto& d) { return state_of(d) == "running"; }, 10s);
  EXPECT_EQ(state_of(running), "running") << running;
  EXPECT_TRUE(running["helper_error"].is_null()) << running;
  EXPECT_EQ(morvel_test::count_in_log_of(f.p, "started morvel-net"), 1u) << log_of(f.p);
}
