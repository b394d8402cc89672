#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/certificate.hpp"
#include "support/child.hpp"
#include "support/relay_fixture.hpp"

namespace morvelnet::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

const std::string k_fake = MORVEL_BIN_DIR "/morvel-net-fake";

// Stands for the server's socket for handed-over connections: counts the connections offered on
// it and refuses each (closes it once the offer was read whole), so that the helper relays them.
class RefusingHandoff {
 public:
  explicit RefusingHandoff(const std::filesystem::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool listening = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                           ::listen(fd_, 16) == 0;
    EXPECT_TRUE(listening) << path << ": " << std::strerror(errno);
    thread_ = std::thread([this] { refuse_all(); });
  }
  ~RefusingHandoff() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  RefusingHandoff(const RefusingHandoff&) = delete;
  RefusingHandoff& operator=(const RefusingHandoff&) = delete;
  int offers() const { return offers_.load(); }

 private:
  void refuse_all() {
    while (!stop_) {
      pollfd listening{fd_, POLLIN, 0};
      if (::poll(&listening, 1, 50) <= 0) continue;
      const int control = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (control < 0) continue;
      std::vector<char> record(64 * 1024);
      alignas(cmsghdr) char space[CMSG_SPACE(4 * sizeof(int))] = {};
      iovec part{record.data(), record.size()};
      msghdr message{};
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      message.msg_control = space;
      message.msg_controllen = sizeof space;
      pollfd offer{control, POLLIN, 0};
      if (::poll(&offer, 1, 2000) > 0 && ::recvmsg(control, &message, MSG_CMSG_CLOEXEC) > 0) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
          if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
          for (std::size_t at = 0; at + sizeof(int) <= c->cmsg_len - CMSG_LEN(0); at += sizeof(int)) {
            int passed = -1;
            std::memcpy(&passed, CMSG_DATA(c) + at, sizeof passed);
            ::close(passed);
          }
        }
        ++offers_;
      }
      ::close(control);
    }
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<int> offers_{0};
  std::thread thread_;
};

class Helper : public ::testing::Test {
 protected:
  // Replaces the scenario in one rename, as a test should.
  void scenario(json doc) {
    if (!doc.contains("journal")) doc["journal"] = (dir / "journal").string();
    dir.write("scenario.tmp", doc.dump());
    std::filesystem::rename(dir / "scenario.tmp", dir / "scenario.json");
  }
  std::unique_ptr<Child> run(std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
    if (args.empty()) args = {"--dir", (dir / "state").string(), "--upstream", upstream_url()};
    env.push_back("MORVEL_NET_SCENARIO=" + (dir / "scenario.json").string());
    env.push_back("MORVEL_NET_SECRET=s3cret");
    return std::make_unique<Child>(k_fake, args, env, (dir / "stderr").string());
  }
  std::string upstream_url() const { return "http://127.0.0.1:" + std::to_string(upstream.port()); }
  std::vector<std::string> journal() const {
    std::ifstream in(dir / "journal");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::string stderr_text() const { return morvel_test::read_file(dir / "stderr"); }
  int count(const std::string& entry) const {
    int n = 0;
    for (const auto& l : journal()) n += l.starts_with(entry);
    return n;
  }
  // Reads status lines until one says that port 443 listens; false when none does in time.
  bool https_soon(std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
      const auto l = child_->line(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
      if (!l) return false;
      if (json::parse(*l).value("https", false)) return true;
    }
    return false;
  }
  std::uint16_t relay_port() const {
    for (const auto& l : journal()) {
      if (l.starts_with("listen 80 ")) return static_cast<std::uint16_t>(std::stoi(l.substr(l.rfind(':') + 1)));
    }
    return 0;
  }

  morvel_test::TempDir dir;
  RecordingUpstream upstream;
  std::unique_ptr<Child> child_;
};

TEST_F(Helper, CommandLineAndStartFailures) {
  scenario(running_scenario());
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* stderr_has;
  };
  const Case cases[] = {
      {{"--hostname", "x"}, 1, "--dir is required"},
      {{"--dir="}, 1, "--dir is required"},
      {{"--dir", "/tmp/x", "--upstream", "https://127.0.0.1:8686"}, 1, "--upstream: "},
      {{"--dir", "/tmp/x", "--upstream", "http://192.168.1.1:8686"}, 1, "--upstream: "},
      {{"--dir", "/tmp/x", "--bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"--dir"}, 2, "flag needs an argument: -dir"},
      {{"-h"}, 0, "Usage of morvel-net-fake"},
  };
  for (const auto& c : cases) {
    auto child = run(c.args);
    EXPECT_EQ(child->wait(5s), c.status) << c.args.front();
    EXPECT_NE(stderr_text().find(c.stderr_has), std::string::npos) << stderr_text();
    EXPECT_FALSE(child->line(50ms)) << "nothing but status lines on standard output";
  }
  const std::string text = stderr_text();
  ASSERT_GE(text.size(), 20u);

  json failing = running_scenario();
  failing["start_error"] = "the daemon <isn't> running";
  scenario(failing);
  auto child = run();
  EXPECT_EQ(child->line(5s), R"({"error":"the daemon \u003cisn't\u003e running","state":"stopped"})");
  EXPECT_EQ(child->wait(5s), 1);

  // The server's socket named by a path no socket can have: said, not relayed to nowhere.
  scenario(running_scenario());
  auto long_socket = run({}, {"MORVEL_NET_SERVER_SOCKET=/" + std::string(200, 's')});
  bool said = false;
  for (int i = 0; i < 5 && !said; ++i) {
    const auto l = long_socket->line(2s);
    said = l && l->find("too long for a socket") != std::string::npos;
  }
  EXPECT_TRUE(said || stderr_text().find("too long for a socket") != std::string::npos) << stderr_text();
  long_socket.reset();

  dir.write("scenario.json", "{ not json");
  auto broken = run();
  const auto line = broken->line(5s);
  ASSERT_TRUE(line);
  EXPECT_EQ(json::parse(*line).at("state"), "stopped");
  EXPECT_EQ(broken->wait(5s), 1);
}

TEST_F(Helper, StatusLinesOnChangeOnlyAndTheRelayStartsOnce) {
  scenario({{"status", {{"BackendState", "NeedsLogin"}, {"AuthURL", "https://login.example/a/1"}}}});
  auto child = run();
  EXPECT_EQ(child->line(5s), R"({"state":"needs-login","auth_url":"https://login.example/a/1","https":false})");
  EXPECT_FALSE(child->line(1500ms)) << "an unchanged status prints nothing";
  EXPECT_EQ(count("listen"), 0);

  scenario(running_scenario());
  EXPECT_EQ(child->line(3s),
            R"({"state":"running","name":"tavernel.tail-x.ts.net","ip":"100.64.0.1","login":"dj@example.com","https":false})");
  ASSERT_TRUE(eventually([&] { return relay_port() != 0; }));

  json failing = running_scenario();
  failing["status_error"] = "status: daemon went away";
  scenario(failing);
  EXPECT_EQ(child->line(3s), R"({"error":"status: daemon went away","state":"starting"})");
  json again = running_scenario();
  again["status"]["CertDomains"] = {"tavernel.tail-x.ts.net"};  // but no certificate to be had
  scenario(again);
  EXPECT_EQ(json::parse(child->line(3s).value_or("{}")).value("https", true), false)
      << "https says what listens, not what the tailnet offers";
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(count("listen 80"), 1) << "the relay starts on the first running status only";
  EXPECT_EQ(count("listen 443"), 0);
  const std::string said = "https: no certificate for tavernel.tail-x.ts.net";
  EXPECT_NE(stderr_text().find(said), std::string::npos) << stderr_text();
  EXPECT_EQ(stderr_text().find(said), stderr_text().rfind(said)) << "said once, however often it's tried";

  // The relay works, with the secret from the environment.
  Client phone("127.0.0.2", relay_port());
  EXPECT_EQ(phone.request("/").status, 200u);
  EXPECT_EQ(upstream.requests().back().header("morvel-relay-secret"), "s3cret");
  EXPECT_EQ(stderr_text().find("s3cret"), std::string::npos);
}

// Port 443 follows the node: opened whenever it runs with a certificate (a node signed out at the
// run's start, or whose certificate comes after its first running status, included), closed when
// the tailnet no longer issues one; "https" says whether it listens.
TEST_F(Helper, Port443FollowsTheNodesCertificate) {
  json with_cert = running_scenario();
  add_certificate(with_cert, dir);
  json without = running_scenario();
  const auto https = [&](const json& doc) {
    scenario(doc);
    const auto l = child_->line(5s);
    return l ? std::optional<bool>(json::parse(*l).value("https", false)) : std::nullopt;
  };
  const auto tls_status = [&]() -> unsigned {
    std::uint16_t port = 0;
    for (const auto& l : journal()) {
      if (l.starts_with("listen 443 ")) port = static_cast<std::uint16_t>(std::stoi(l.substr(l.rfind(':') + 1)));
    }
    if (port == 0) return 0;
    try {
      TlsClient phone("127.0.0.2", port);
      return phone.handshake_error() ? 0 : phone.request("/").status;
    } catch (const std::exception&) {
      return 0;  // nothing listens
    }
  };
  scenario({{"status", {{"BackendState", "NeedsLogin"}, {"AuthURL", "https://login.example/a/1"}}}});
  child_ = run();
  ASSERT_TRUE(child_->line(5s));
  const struct {
    const char* what;
    const json& scenario;
    bool https;
  } steps[] = {
      {"signed in, the certificate not issued yet", without, false},
      {"the certificate comes", with_cert, true},
      {"the tailnet stops issuing it", without, false},
      {"it comes again", with_cert, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(https(step.scenario), step.https);
    EXPECT_EQ(tls_status(), step.https ? 200u : 0u);
  }
  EXPECT_EQ(count("listen 80"), 1);
}

// The ports follow the node's addresses: a node signed in again with a new address (as a sign-out
// and sign-in may give it) is listened on there, on port 80 and on 443, and no longer on the old one.
TEST_F(Helper, ThePortsFollowTheNodesAddresses) {
  json s = running_scenario();
  add_certificate(s, dir);
  s["status"]["Self"]["TailscaleIPs"] = {"127.0.0.7"};
  scenario(s);
  child_ = run();
  ASSERT_TRUE(https_soon());
  // The local port the journal last gave a tailnet port on an address; 0 when none.
  const auto port_at = [&](const std::string& tailnet_port, const std::string& address) {
    std::uint16_t port = 0;
    const std::string entry = "listen " + tailnet_port + " " + address + ":";
    for (const auto& l : journal()) {
      if (l.starts_with(entry)) port = static_cast<std::uint16_t>(std::stoi(l.substr(entry.size())));
    }
    return port;
  };
  const auto answers = [&](const std::string& address) {
    Client plain("127.0.0.2", port_at("80", address), address);
    TlsClient tls("127.0.0.2", port_at("443", address), address);
    return plain.request("/").status == 200u && !tls.handshake_error() && tls.request("/").status == 200u;
  };
  ASSERT_NE(port_at("80", "127.0.0.7"), 0);
  EXPECT_TRUE(answers("127.0.0.7"));
  const std::uint16_t old_port = port_at("80", "127.0.0.7");

  s["status"]["Self"]["TailscaleIPs"] = {"127.0.0.8"};
  scenario(s);
  ASSERT_TRUE(eventually([&] { return port_at("80", "127.0.0.8") != 0 && port_at("443", "127.0.0.8") != 0; }, 30s))
      << stderr_text();
  EXPECT_TRUE(answers("127.0.0.8"));
  EXPECT_THROW(Client("127.0.0.2", old_port, "127.0.0.7"), std::exception) << "the old address still listens";
  EXPECT_NE(stderr_text().find("relay: the node's addresses are now 127.0.0.8: listening there"), std::string::npos)
      << stderr_text();
}

TEST_F(Helper, ACertificateInItsLastThirdIsFetchedAgainAndTheRenewedOneServed) {
  const auto cert = dir / "cert.pem";
  const auto key = dir / "key.pem";
  constexpr auto k_day = std::chrono::seconds(24 * 3600);
  write_certificate(cert, key, "tavernel.tail-x.ts.net", 1, -10 * k_day, k_day);
  json s = running_scenario();
  s["status"]["CertDomains"] = {"tavernel.tail-x.ts.net"};
  s["tls"] = {{"cert", cert.string()}, {"key", key.string()}};
  scenario(s);
  child_ = run();
  ASSERT_TRUE(https_soon());
  const auto tls_port = [&] {
    std::uint16_t port = 0;
    for (const auto& l : journal()) {
      if (l.starts_with("listen 443 ")) port = static_cast<std::uint16_t>(std::stoi(l.substr(l.rfind(':') + 1)));
    }
    return port;
  };
  const auto served = [&] {
    TlsClient phone("127.0.0.2", tls_port());
    return phone.handshake_error() ? -1 : phone.peer_serial();
  };
  EXPECT_EQ(served(), 1);
  // The tailnet renews it: the relay's next ask gets the new one, which new connections are shown.
  write_certificate(cert, key, "tavernel.tail-x.ts.net", 2, -k_day, 89 * k_day);
  EXPECT_TRUE(eventually([&] { return served() == 2; }, 30s)) << stderr_text();
  TlsClient phone("127.0.0.2", tls_port());
  EXPECT_EQ(phone.request("/").status, 200u);
  // A fresh certificate isn't asked for again.
  const int asked = count("cert ");
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(count("cert "), asked);
  EXPECT_EQ(count("listen 443"), 1);
}

// A certificate the daemon takes long to hand over (here a named pipe that stays empty until the
// test writes it) holds up nothing else: a run that starts meanwhile says its status and serves
// port 80; later, while the certificate of a new name is awaited, kept plain and TLS connections,
// new plain callers and new TLS callers (shown the certificate served so far) are all answered,
// and the status lines go on.
TEST_F(Helper, ACertificateThatTakesLongToComeHoldsUpNothingElse) {
  const auto pipe = dir / "cert.pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const auto key = dir / "key.pem";
  constexpr auto k_day = std::chrono::seconds(24 * 3600);
  // Lets the node's certificate come, once it is being read.
  const auto hand_over = [&](long serial) {
    const auto cert = dir / ("cert-" + std::to_string(serial) + ".pem");
    write_certificate(cert, key, "tavernel.tail-x.ts.net", serial, -k_day, 89 * k_day);
    int fd = -1;
    ASSERT_TRUE(eventually([&] { return (fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 20s));
    ::fcntl(fd, F_SETFL, 0);
    const std::string text = morvel_test::read_file(cert);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  };
  json s = running_scenario();
  s["status"]["CertDomains"] = {"tavernel.tail-x.ts.net"};
  s["tls"] = {{"cert", pipe.string()}, {"key", key.string()}};
  scenario(s);
  child_ = run();
  const json first = json::parse(child_->line(10s).value_or("{}"));
  EXPECT_EQ(first.value("state", ""), "running") << first;
  EXPECT_FALSE(first.value("https", true)) << first;
  ASSERT_TRUE(eventually([&] { return count("cert ") == 1 && relay_port() != 0; }));
  EXPECT_EQ(Client("127.0.0.2", relay_port()).request("/").status, 200u) << "port 80 serves while it waits";
  hand_over(1);
  ASSERT_TRUE(https_soon());
  std::uint16_t tls_port = 0;
  for (const auto& l : journal()) {
    if (l.starts_with("listen 443 ")) tls_port = static_cast<std::uint16_t>(std::stoi(l.substr(l.rfind(':') + 1)));
  }
  ASSERT_NE(tls_port, 0);

  std::vector<std::unique_ptr<Client>> plain;
  std::vector<std::unique_ptr<TlsClient>> secure;
  for (int i = 0; i < 6; ++i) {
    plain.push_back(std::make_unique<Client>("127.0.0.2", relay_port()));
    EXPECT_EQ(plain.back()->request("/").status, 200u);
    secure.push_back(std::make_unique<TlsClient>("127.0.0.2", tls_port));
    ASSERT_FALSE(secure.back()->handshake_error());
    EXPECT_EQ(secure.back()->request("/").status, 200u);
  }
  // A new name: its certificate is asked for, and doesn't come until the end.
  s["status"]["CertDomains"] = {"tavernel-2.tail-x.ts.net"};
  scenario(s);
  ASSERT_TRUE(eventually([&] { return count("cert ") == 2; }, 10s));
  TlsClient newcomer("127.0.0.2", tls_port);
  ASSERT_FALSE(newcomer.handshake_error()) << newcomer.handshake_error().message();
  EXPECT_EQ(newcomer.peer_serial(), 1) << "the certificate served so far";
  EXPECT_EQ(newcomer.request("/").status, 200u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(plain[i]->request("/").status, 200u) << i;
    EXPECT_EQ(secure[i]->request("/").status, 200u) << i;
    EXPECT_EQ(Client("127.0.0.2", relay_port()).request("/").status, 200u) << i;
  }
  s["status"]["AuthURL"] = "https://login.example/a/still-reading";
  scenario(s);
  const json going_on = json::parse(child_->line(5s).value_or("{}"));
  EXPECT_EQ(going_on.value("auth_url", ""), "https://login.example/a/still-reading") << "status reads go on";
  EXPECT_EQ(count("cert "), 2) << "one fetch at a time";

  hand_over(2);
  EXPECT_TRUE(eventually([&] {
    TlsClient later("127.0.0.2", tls_port);
    return !later.handshake_error() && later.peer_serial() == 2;
  }, 20s)) << stderr_text();
}

TEST_F(Helper, LogoutSignsOutAndTheNextLineCarriesTheNewSignIn) {
  json s = running_scenario();
  s["localapi"] = {{"logout", 500}};
  scenario(s);
  auto child = run();
  ASSERT_TRUE(child->line(5s));
  child->write("Logout\nlogout now\n");
  child->write(" \tlogout  \r\n");
  EXPECT_EQ(child->line(4s), R"({"state":"needs-login","auth_url":"https://login.example.invalid/a/after-logout","https":false})");
  const std::vector<std::string> chain{"logout 500", "profiles 201",
                                       "prefs hostname=tavernel want_running=true control_url=", "start 204",
                                       "login_interactive 204"};
  std::vector<std::string> calls;  // the journal without the node's start and the relay's listening
  for (const auto& l : journal()) {
    if (l != "start" && !l.starts_with("listen")) calls.push_back(l);
  }
  EXPECT_EQ(calls, chain);

  // Both ways out fail: logged, and said by the status lines (the node still running) until the
  // node's state changes.
  s["localapi"] = {{"logout", 500}, {"profiles", 403}};
  scenario(s);
  ASSERT_TRUE(child->line(3s));  // back to running: the scenario changed
  child->write("logout\n");
  const json failed = json::parse(child->line(3s).value_or("{}"));
  EXPECT_EQ(failed.value("state", ""), "running") << failed;
  EXPECT_EQ(failed.value("error", ""),
            "Couldn't sign this computer out of the tailnet: Tailscale refused. Try again, or sign out in Tailscale itself.")
      << failed;
  EXPECT_NE(stderr_text().find("logout: Couldn't sign this computer out of the tailnet: Tailscale refused. Try "
                               "again, or sign out in Tailscale itself. (logout: PUT /localapi/v0/profiles/: status 403"),
            std::string::npos)
      << stderr_text();
  EXPECT_FALSE(child->line(1500ms));

  // Signed out, but the new sign-in couldn't begin: said as that, not as a sign-out that failed.
  s["localapi"] = {{"login_interactive", 500}};
  s["status"]["Self"]["TailscaleIPs"] = {"100.64.0.2"};  // a line shows the stand-in read it
  scenario(s);
  ASSERT_TRUE(child->line(3s));
  child->write("logout\n");
  json half;
  for (int i = 0; i < 3 && !half.contains("error"); ++i) half = json::parse(child->line(3s).value_or("{}"));
  EXPECT_EQ(half.value("state", ""), "needs-login") << half;
  EXPECT_EQ(half.value("error", ""), "Signed this computer out of the tailnet, but couldn't begin a new sign-in.") << half;

  scenario({{"status", {{"BackendState", "Stopped"}}}});
  EXPECT_EQ(child->line(3s), R"({"state":"stopped","https":false})");
}

// A phone's connection is offered to the server only while the node is signed in and running:
// from the start of a logout until the node is signed in again, and while it is stopped, the
// helper relays it without asking.
TEST_F(Helper, NothingIsOfferedToTheServerWhileTheNodeIsSignedOutOrStopped) {
  const auto socket = dir / "handoff.sock";
  RefusingHandoff server(socket);
  scenario(running_scenario());
  auto child = run({}, {"MORVEL_NET_HANDOFF_SOCKET=" + socket.string()});
  ASSERT_TRUE(child->line(5s));
  ASSERT_TRUE(eventually([&] { return relay_port() != 0; }));
  const auto phone = [&] { return Client("127.0.0.2", relay_port()).request("/").status; };
  const auto state = [&] { return json::parse(child->line(3s).value_or("{}")).value("state", ""); };
  EXPECT_EQ(phone(), 200u);
  EXPECT_EQ(server.offers(), 1) << "offered while running, then relayed once refused";

  child->write("logout\n");
  ASSERT_TRUE(eventually([&] { return count("login_interactive") == 1; }));
  EXPECT_EQ(phone(), 200u);
  EXPECT_EQ(state(), "needs-login");
  EXPECT_EQ(phone(), 200u);
  EXPECT_EQ(server.offers(), 1) << "nothing offered while signed out";

  json again = running_scenario();
  again["signed_in"] = "again";  // a new scenario text ends the stand-in's signed-out state
  scenario(again);
  EXPECT_EQ(state(), "running");
  EXPECT_EQ(phone(), 200u);
  EXPECT_EQ(server.offers(), 2);

  scenario({{"status", {{"BackendState", "Stopped"}}}});
  EXPECT_EQ(state(), "stopped");
  EXPECT_EQ(phone(), 200u);
  EXPECT_EQ(server.offers(), 2) << "nothing offered while stopped";
  scenario(running_scenario());
  EXPECT_EQ(state(), "running");
  EXPECT_EQ(phone(), 200u);
  EXPECT_EQ(server.offers(), 3);
}

TEST_F(Helper, EndOfInputExitsAtOnceWithStreamsOpen) {
  scenario(running_scenario());
  auto child = run();
  ASSERT_TRUE(child->line(5s));
  ASSERT_TRUE(eventually([&] { return relay_port() != 0; }));
  Client phone("127.0.0.2", relay_port());
  phone.send("GET /events HTTP/1.1\r\nHost: tavernel.tail-x.ts.net\r\n\r\n");
  char some[64];
  phone.socket().read_some(boost::asio::buffer(some));
  const auto closed = std::chrono::steady_clock::now();
  child->close_input();
  EXPECT_EQ(child->wait(1s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 1s);
  EXPECT_EQ(journal().back(), "close");

  // A reader of the status lines that has gone ends the program at its next line.
  auto orphan = run();
  ASSERT_TRUE(orphan->line(5s));
  orphan->close_output();
  scenario({{"status", {{"BackendState", "Stopped"}}}});
  const auto status = orphan->wait(4s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 128 + SIGPIPE) << "the broken-pipe signal keeps its default";

  auto other = run();
  ASSERT_TRUE(other->line(5s));
  other->write(std::string(70000, 'x'));
  EXPECT_EQ(other->wait(2s), 0) << "a line over 65,535 bytes ends the program like the end of input";
}

}  // namespace
}  // namespace morvelnet::test
