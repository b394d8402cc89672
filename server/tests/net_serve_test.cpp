// The tailnet helper's life as the real `morvel serve` runs it: its start, its status, its owner's
// sign-in and sign-out, its restarts and its end, with the stand-in helper and with small scripts
// for helpers that misbehave.

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>

#include "support/net_serve.hpp"

namespace {

using namespace net_serve;

TEST_F(NetRunning, TheStatusShowsTheNodeAndTheOwnersLoginIsSavedOnceWithTheCommentsKept) {
  EXPECT_EQ(status.dump(), R"({"auth_url":null,"error":null,"helper_error":null,"https":false,"ip":"100.64.0.1",)"
                           R"("login":"dj@example.com",)"
                           R"("name":"tavernel.tail-x.ts.net","state":"running"})");
  const fs::path config = f.dir / "config" / "config.toml";
  EXPECT_TRUE(morvel_test::eventually(
      [&] { return morvel_test::read_file(config).find("\"dj@example.com\"") != std::string::npos; }));
  const std::string after = morvel_test::read_file(config);
  EXPECT_NE(after.find("\"dj@example.com\""), std::string::npos) << after;
  EXPECT_EQ(after.find("dj@example.com"), after.rfind("dj@example.com")) << after;
  EXPECT_EQ(std::count(after.begin(), after.end(), '#'), std::count(config_before.begin(), config_before.end(), '#'));
  const std::string log = log_of(f.p);
  EXPECT_NE(log.find("started morvel-net helper="), std::string::npos) << log;
  EXPECT_NE(log.find("allowed your own Tailscale login login=dj@example.com"), std::string::npos) << log;
  EXPECT_NE(log.find("on your tailnet name=tavernel.tail-x.ts.net login=dj@example.com"), std::string::npos) << log;
}

TEST_F(NetRunning, TheNetEndpointsAreRefusedThroughTheRelayAndToOtherSites) {
  // Through the relay the endpoints are refused, even though the relay's caller is anonymous.
  for (const char* method : {"GET", "POST"}) {
    const auto r = morvel_test::request(relay, {method, std::string("/api/net") + (method[0] == 'P' ? "/logout" : ""),
                                                {{"Host", "tavernel.tail-x.ts.net"}}, std::string()});
    EXPECT_EQ(r.status, 403u) << method << r.body;
  }
  // A page of another site can't sign the computer out.
  EXPECT_EQ(f.logout({{"Origin", "http://evil.example"}}).status, 403u);
}

TEST_F(NetRunning, SigningOutAsksForANewSignInWhoseLinkIsNotLogged) {
  const auto out = f.logout();
  EXPECT_EQ(out.status, 202u) << out.body;
  EXPECT_EQ(out.body, "");
  const auto signed_out = f.net_until([](const auto& d) { return state_of(d) == "needs-login" && !d["auth_url"].is_null(); });
  EXPECT_EQ(signed_out["auth_url"], "https://login.example.invalid/a/after-logout") << signed_out;
  const std::string log = log_of(f.p);
  EXPECT_NE(log.find("Sign in to Tailscale so your phone can reach Tavernel"), std::string::npos) << log;
  EXPECT_EQ(log.find("after-logout"), std::string::npos) << "the sign-in address is a bearer link\n" << log;
}

// What a TLS caller from the phone (127.0.0.2) gets from the relay's port 443 for GET /api/me:
// the status line and body, or what curl said when it couldn't connect.
std::string tls_me(unsigned short port) {
  const std::string host = "tavernel.tail-x.ts.net:" + std::to_string(port);
  const std::string command = "curl -sSk -i --max-time 20 --interface 127.0.0.2 --resolve " + host +
                              ":127.0.0.1 https://" + host + "/api/me 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    ::pclose(pipe);
  }
  return out;
}

// The relay's loopback port for tailnet port 443 as the stand-in's journal last said it; 0: none.
unsigned short tls_port(const NetServe& f) {
  const std::string journal = morvel_test::read_file(f.dir / "journal");
  const std::regex listen(R"(listen 443 127\.0\.0\.1:(\d+))");
  unsigned short port = 0;
  for (std::sregex_iterator it(journal.begin(), journal.end(), listen), end; it != end; ++it) {
    port = static_cast<unsigned short>(std::stoi((*it)[1]));
  }
  return port;
}

// Signed out in the first moments of a helper run, then signed in again, the certificate coming a
// moment after the node runs (as the tailnet issues it): port 443 opens as it comes, and /api/net
// says https only while it listens.
TEST(NetServe, ASignOutAtTheRunsStartStillGivesThePhoneItsHttpsPort) {
  NetServe f;
  nlohmann::json scenario = nlohmann::json::parse(running_scenario(f));
  const std::string cert = (f.dir / "cert.pem").string(), key = (f.dir / "key.pem").string();
  const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                           "-subj /CN=tavernel.tail-x.ts.net -keyout '" + key + "' -out '" + cert + "' 2>/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  scenario["status"]["CertDomains"] = {"tavernel.tail-x.ts.net"};
  scenario["tls"] = {{"cert", cert}, {"key", key}};
  f.start(f.fake(scenario.dump()));
  ASSERT_TRUE(morvel_test::eventually([&] { return f.logout().status == 202; }, 20s, 5ms));
  f.net_until([](const auto& d) { return state_of(d) == "needs-login"; });

  nlohmann::json before_cert = scenario;
  before_cert["status"].erase("CertDomains");
  f.fake(before_cert.dump());  // signed in again (a new scenario text)
  const auto running = f.net_until([](const auto& d) { return state_of(d) == "running"; });
  EXPECT_EQ(running["https"], false) << running;
  f.fake(scenario.dump());
  const auto secure = f.net_until([](const auto& d) { return d["https"] == true; });
  EXPECT_EQ(secure["https"], true) << secure << "\n" << morvel_test::read_file(f.dir / "journal");
  const std::string answer = tls_me(tls_port(f));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find("\"login\":\"dj@example.com\""), std::string::npos) << answer;
}

TEST_F(NetRunning, OnSigtermTheHelperSeesTheEndOfItsInputAndNothingIsLeftRunning) {
  const pid_t helper = f.helper_pid();
  ASSERT_TRUE(alive(helper));
  const auto sent = Clock::now();
  ::kill(f.p.pid, SIGTERM);
  // Prompt: well under the 3 s after which a helper is killed on an idle machine; a loaded one
  // stretches the sanitized exit by seconds, so the bound only catches a server that hangs. That the
  // helper closed by itself is in its journal.
  EXPECT_EQ(morvel_test::wait_exit(f.p, 20s), 0) << log_of(f.p);
  EXPECT_LT(Clock::now() - sent, 20s);
  EXPECT_TRUE(gone_within(helper, 1s));
  EXPECT_NE(morvel_test::read_file(f.dir / "journal").find("close"), std::string::npos);
}

TEST_F(NetRunning, AHelperEndsWhenTheServerIsKilled) {
  const pid_t helper = f.helper_pid();
  ASSERT_TRUE(alive(helper));
  ::kill(f.p.pid, SIGKILL);
  morvel_test::wait_exit(f.p, 2s);
  EXPECT_TRUE(gone_within(helper, 2s));
}

TEST(NetServe, AHelperThatExitsAtOnceIsRestartedWithGrowingPauses) {
  NetServe f;
  const fs::path starts = f.dir / "starts";
  f.start(f.script("quick.sh", "date +%s.%N >> '" + starts.string() + "'\nexit 3\n"));
  const auto doc = f.net_until([](const auto& d) { return state_of(d) == "stopped"; });
  EXPECT_EQ(doc["error"], k_restart_text);
  EXPECT_EQ(doc["https"], false);
  // Between runs a logout is told plainly that nothing is running (not a broken pipe's errno).
  const auto out = f.logout();
  EXPECT_EQ(out.status, 409u) << out.body;
  EXPECT_NE(out.body.find("The Tailscale connection isn't running."), std::string::npos) << out.body;
  const auto start_times = [&] {
    std::vector<double> at;
    std::istringstream in(morvel_test::read_file(starts));
    for (double t; in >> t;) at.push_back(t);
    return at;
  };
  // The third start comes 2 + 4 s after the first; a loaded machine may take longer.
  morvel_test::eventually([&] { return start_times().size() >= 3; }, 30s);
  const auto at = start_times();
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
  const fs::path done = f.dir / "done";
  f.start(f.script("chatty.sh", R"(echo 'hello from a library'
echo '[1]'
echo '{"https":true}'
echo '{"state":"running","state":"running"}'
echo '{"state":"running","login":null,"name":null}'
head -c 2000000 /dev/zero | tr '\0' 'x'; echo
printf '{"state":"running","name":"\377"}\n'
printf '{"state":"needs-login","auth_url":"https://login.example.invalid/a/1"}\r\n'
printf '{"state":"stopped"}'
touch ')" + done.string() + R"('
exec cat > /dev/null
)"));
  const auto doc = f.net_until([](const auto& d) { return state_of(d) == "needs-login"; });
  EXPECT_EQ(doc["auth_url"], "https://login.example.invalid/a/1") << doc;
  // Everything has been written (the server reads it as it comes; a moment more for the last line).
  ASSERT_TRUE(morvel_test::eventually([&] { return fs::exists(done); }));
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
  // busy machine stretches by seconds; a server that waited for the helper by itself would take 30 s.
  EXPECT_EQ(morvel_test::wait_exit(f.p, 20s), 0) << log_of(f.p);
  EXPECT_LT(Clock::now() - sent, 20s);
}

TEST(NetServe, TheStatusSaysWhyNothingListens) {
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

// A helper that fails to start the same way every run, run twice.
class NetStartError : public ::testing::Test {
 protected:
  void SetUp() override {
    nlohmann::json scenario = nlohmann::json::parse(running_scenario(f));
    scenario["start_error"] = why;
    f.start(f.fake(scenario.dump()));
    const auto journal = f.dir / "journal";
    const auto starts = [&] {
      const std::string text = morvel_test::read_file(journal);
      std::size_t n = 0;
      for (std::size_t at = 0; (at = text.find("start\n", at)) != std::string::npos; at += 6) ++n;
      return n;
    };
    // The first pause is 2 s; a loaded machine starts slowly.
    morvel_test::eventually([&] { return starts() >= 2; }, 30s);
    ASSERT_GE(starts(), 2u);
  }
  NetServe f;
  const std::string why = "no tailnet daemon at /run/tailscale/tailscaled.sock: is tailscaled running?";
};

TEST_F(NetStartError, TheReasonIsLoggedOnceAndShownBetweenTheRuns) {
  // Between runs: the helper's own line (stopped, its error) is replaced by the wait for the next run.
  const auto doc = f.net_until([](const auto& d) { return state_of(d) == "stopped" && d["error"] == k_restart_text; });
  EXPECT_EQ(doc["error"], k_restart_text) << doc;
  EXPECT_EQ(doc["helper_error"], why) << doc;
  // A second line for the second run would come within this moment: it lets the time pass to show
  // that none does.
  std::this_thread::sleep_for(300ms);
  const std::string log = log_of(f.p);
  const auto first = log.find(why);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(first, log.rfind(why)) << log;
}

TEST_F(NetStartError, ALaterRunThatDiesSilentlyIsNotExplainedByTheEarlierRunsWords) {
  f.script("helper.sh", "exit 3\n");
  morvel_test::eventually([&] { return log_of(f.p).find("exit status 3") != std::string::npos; }, 30s);
  const std::string later = log_of(f.p);
  const auto line_at = later.find("exit status 3");
  ASSERT_NE(line_at, std::string::npos) << later;
  const auto line_start = later.rfind('\n', line_at);
  EXPECT_EQ(later.substr(line_start, later.find('\n', line_at) - line_start).find("reason="), std::string::npos)
      << later;
  EXPECT_TRUE(f.net()["helper_error"].is_null()) << f.net();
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
  // helper that exits would have been started again after 2 and 4 s by now: this wait lets that
  // time pass, to show that nothing happens in it.)
  std::this_thread::sleep_for(7s);
  const std::string quiet = log_of(f.p);
  EXPECT_EQ(morvel_test::count_in_log_of(f.p, "started morvel-net"), 1u) << quiet;
  EXPECT_EQ(morvel_test::count_in_log_of(f.p, why), 1u) << quiet;
  EXPECT_NE(quiet.find("WARN morvel::net: morvel-net reports a problem reason="), std::string::npos) << quiet;
  EXPECT_EQ(f.net()["helper_error"], why);
  // The daemon's socket appears: the node starts within a few seconds, in the same helper.
  f.dir.write("tailscaled.sock", "");
  const auto running = f.net_until([](const auto& d) { return state_of(d) == "running"; });
  EXPECT_EQ(state_of(running), "running") << running;
  EXPECT_TRUE(running["helper_error"].is_null()) << running;
  EXPECT_EQ(morvel_test::count_in_log_of(f.p, "started morvel-net"), 1u) << log_of(f.p);
}

}  // namespace
