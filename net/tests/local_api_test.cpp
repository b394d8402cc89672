#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "morvelnet/local_api.hpp"
#include "morvelnet/node.hpp"
#include "support/failure.hpp"
#include "support/temp_dir.hpp"

namespace morvelnet {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using local = asio::local::stream_protocol;
using test::failure_of;
using testing::ElementsAre;

// Realistic answers of the daemon's local API.
const char* k_needs_login =
    R"({"Version":"1.58.2","TUN":true,"BackendState":"NeedsLogin","AuthURL":"","TailscaleIPs":null,)"
    R"("Self":{"ID":"","PublicKey":"nodekey:0000","HostName":"tavernel","DNSName":"","OS":"linux","UserID":0,)"
    R"("TailscaleIPs":null,"Online":false},"Health":["not logged in"],"MagicDNSSuffix":"","CurrentTailnet":null,)"
    R"("CertDomains":null,"Peer":null,"User":null,"ClientVersion":null})";
const char* k_needs_login_url =
    R"({"BackendState":"NeedsLogin","AuthURL":"https://login.example.com/a/abc123","Self":{"UserID":0},"User":null})";
const char* k_running =
    R"({"Version":"1.58.2","TUN":true,"BackendState":"Running","AuthURL":"",)"
    R"("TailscaleIPs":["100.101.102.103","fd7a:115c:a1e0:ab12::1"],)"
    R"("Self":{"ID":"nABC","HostName":"tavernel","DNSName":"tavernel.tail1234.ts.net.","OS":"linux","UserID":12345,)"
    R"("TailscaleIPs":["127.0.0.1","fd7a:115c:a1e0:ab12::1"],"Online":true},"Health":[],)"
    R"("MagicDNSSuffix":"tail1234.ts.net","CertDomains":["tavernel.tail1234.ts.net"],"Peer":null,)"
    R"("User":{"12345":{"ID":12345,"LoginName":"dj@example.com","DisplayName":"DJ Example",)"
    R"("ProfilePicURL":"https://example.com/pic.png","Roles":[]}}})";
const char* k_whois_user =
    R"({"Node":{"ID":123,"StableID":"n1","Name":"phone.tail1234.ts.net.","User":12345,)"
    R"("Addresses":["100.90.1.2/32"],"Tags":null},"UserProfile":{"ID":12345,"LoginName":"dj@example.com",)"
    R"("DisplayName":"DJ Example","ProfilePicURL":""},"CapMap":{}})";
const char* k_whois_tagged =
    R"({"Node":{"ID":124,"Name":"server.tail1234.ts.net.","User":999,"Tags":["tag:server"]},)"
    R"("UserProfile":{"ID":999,"LoginName":"tagged-devices","DisplayName":"Tagged Devices"}})";
// A key and two certificates made with openssl in `dir`, as the daemon's "pair" answer gives them
// (key first), with a line of other text between.
std::string make_cert_pair(const std::filesystem::path& dir) {
  const std::string cmd = "cd '" + dir.string() + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                          "-nodes -days 2 -subj /CN=tavernel -keyout k.pem -out c1.pem 2>/dev/null && openssl req -x509 "
                          "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=chain -keyout k2.pem "
                          "-out c2.pem 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::string out;
  for (const char* name : {"k.pem", "c1.pem", "c2.pem"}) {
    std::ifstream in(dir / name);
    out += std::string(std::istreambuf_iterator<char>(in), {}) + "a line of something else\n";
  }
  return out;
}

// A stand-in for the daemon on a Unix socket: answers "METHOD target" from a table (404 otherwise)
// and records each call with its status.
class ReplayingDaemon {
 public:
  struct Call {
    std::string line;  // "POST /localapi/v0/logout 204"
    std::string host;
    std::string body;
  };

  explicit ReplayingDaemon(std::filesystem::path path) : path_(std::move(path)), acceptor_(io_, local::endpoint(path_.string())) {
    thread_ = std::thread([this] { run(); });
  }
  ~ReplayingDaemon() {
    stopping_ = true;
    // Wake the accept with one last connection.
    beast::error_code ec;
    local::socket s(io_);
    s.connect(local::endpoint(path_.string()), ec);
    thread_.join();
  }

  void answer(const std::string& request, unsigned status, std::string body) {
    const std::lock_guard lock(mutex_);
    answers_[request] = {status, std::move(body)};
  }
  std::vector<std::string> lines() {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.line);
    return out;
  }
  std::vector<Call> calls() {
    const std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void run() {
    while (!stopping_) {
      beast::error_code ec;
      local::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      beast::flat_buffer buffer;
      http::request<http::string_body> req;
      http::read(socket, buffer, req, ec);
      if (ec) continue;
      const std::string key = std::string(req.method_string()) + " " + std::string(req.target());
      std::pair<unsigned, std::string> a{404, "no such endpoint\n"};
      {
        const std::lock_guard lock(mutex_);
        if (const auto it = answers_.find(key); it != answers_.end()) a = it->second;
        calls_.push_back({key + " " + std::to_string(a.first), std::string(req[http::field::host]), req.body()});
      }
      http::response<http::string_body> res{static_cast<http::status>(a.first), 11};
      res.body() = a.second;
      res.prepare_payload();
      http::write(socket, res, ec);
    }
  }

  std::filesystem::path path_;
  asio::io_context io_;
  local::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::map<std::string, std::pair<unsigned, std::string>> answers_;
  std::vector<Call> calls_;
};

// How a start went: started, no daemon to reach, or another failure.
enum class Start { ok, no_daemon, failed };
Start try_start(Node& node) {
  try {
    node.start();
    return Start::ok;
  } catch (const NoDaemon&) {
    return Start::no_daemon;
  } catch (const std::exception&) {
    return Start::failed;
  }
}

class LocalApi : public ::testing::Test {
 protected:
  morvel_test::TempDir dir;
  ReplayingDaemon daemon{dir / "tailscaled.sock"};
  asio::io_context daemon_io;

  std::unique_ptr<Node> node(const std::string& control = "") {
    return std::make_unique<Node>(Config{dir.path().string(), "tavernel", control, false, {}},
                                  std::make_unique<LocalApiBackend>((dir / "tailscaled.sock").string()));
  }
};

const std::string k_status = "GET /localapi/v0/status?peers=false";

TEST_F(LocalApi, StartOnANewNodeBeginsTheSignInAndReportsItsPage) {
  daemon.answer(k_status, 200, k_needs_login);
  daemon.answer("POST /localapi/v0/login-interactive", 204, "");
  auto n = node();
  ASSERT_NO_THROW(n->start());
  daemon.answer(k_status, 200, k_needs_login_url);
  Status r;
  ASSERT_NO_THROW(r = n->status());
  EXPECT_EQ(r.state, "needs-login");
  EXPECT_EQ(r.auth_url, "https://login.example.com/a/abc123");
  EXPECT_EQ(r.login, "");
  EXPECT_FALSE(r.https);
  EXPECT_THAT(daemon.lines(), ElementsAre(k_status + " 200", "POST /localapi/v0/login-interactive 204",
                                          k_status + " 200"));
  EXPECT_EQ(daemon.calls().front().host, "local-tailscaled.sock");
}

TEST_F(LocalApi, RunningNodeStatusAndWhoIs) {
  daemon.answer(k_status, 200, k_running);
  daemon.answer("GET /localapi/v0/whois?addr=100.90.1.2%3A51000", 200, k_whois_user);
  daemon.answer("GET /localapi/v0/whois?addr=100.90.1.3%3A51000", 200, k_whois_tagged);
  daemon.answer("GET /localapi/v0/whois?addr=%5Bfd7a%3A115c%3A%3A5%5D%3A443", 200, k_whois_user);
  auto n = node();
  ASSERT_NO_THROW(n->start());
  Status r;
  ASSERT_NO_THROW(r = n->status());
  EXPECT_EQ(r.state, "running");
  EXPECT_EQ(r.name, "tavernel.tail1234.ts.net");
  EXPECT_EQ(r.ip, "127.0.0.1");
  EXPECT_EQ(r.login, "dj@example.com");
  EXPECT_TRUE(r.https);

  const auto at = [](const char* ip, unsigned short port) {
    return asio::ip::tcp::endpoint(asio::ip::make_address(ip), port);
  };
  const auto user = n->who_is(at("100.90.1.2", 51000));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->login, "dj@example.com");
  EXPECT_EQ(user->name, "DJ Example");
  EXPECT_EQ(user->pic, "");
  EXPECT_FALSE(n->who_is(at("100.90.1.3", 51000))) << "tagged device";
  EXPECT_FALSE(n->who_is(at("100.90.1.4", 51000))) << "404 no match";
  EXPECT_TRUE(n->who_is(at("fd7a:115c::5", 443))) << "IPv6 caller";
  EXPECT_THAT(daemon.lines(),
              ElementsAre(k_status + " 200", k_status + " 200", "GET /localapi/v0/whois?addr=100.90.1.2%3A51000 200",
                          "GET /localapi/v0/whois?addr=100.90.1.3%3A51000 200",
                          "GET /localapi/v0/whois?addr=100.90.1.4%3A51000 404",
                          "GET /localapi/v0/whois?addr=%5Bfd7a%3A115c%3A%3A5%5D%3A443 200"));
}

TEST_F(LocalApi, LogoutChainWithItsMethodsPathsAndStatuses) {
  daemon.answer(k_status, 200, k_running);
  daemon.answer("POST /localapi/v0/logout", 500, "logout failed: control unreachable\n");
  daemon.answer("PUT /localapi/v0/profiles/", 201, "");
  daemon.answer("POST /localapi/v0/start", 204, "");
  daemon.answer("POST /localapi/v0/login-interactive", 204, "");
  auto n = node("https://control.example");
  ASSERT_NO_THROW(n->start());
  EXPECT_NO_THROW(n->logout());
  const auto calls = daemon.calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[1].line, "POST /localapi/v0/logout 500");
  EXPECT_EQ(calls[2].line, "PUT /localapi/v0/profiles/ 201");
  EXPECT_EQ(calls[3].line, "POST /localapi/v0/start 204");
  EXPECT_EQ(calls[4].line, "POST /localapi/v0/login-interactive 204");
  const auto prefs = nlohmann::json::parse(calls[3].body).at("UpdatePrefs");
  EXPECT_EQ(prefs.at("Hostname"), "tavernel");
  EXPECT_EQ(prefs.at("WantRunning"), true);
  EXPECT_EQ(prefs.at("ControlURL"), "https://control.example");

  daemon.answer("PUT /localapi/v0/profiles/", 403, "access denied\n");
  try {
    n->logout();
    ADD_FAILURE() << "the logout went through";
  } catch (const NodeError& e) {
    EXPECT_EQ(e.detail(), "logout: PUT /localapi/v0/profiles/: status 403: access denied");
  }
}

TEST_F(LocalApi, CertificatePairAndListeningOnTheNodesAddresses) {
  daemon.answer(k_status, 200, k_running);
  const std::string answer = make_cert_pair(dir.path());
  daemon.answer("GET /localapi/v0/cert/tavernel.tail1234.ts.net?type=pair", 200, answer);
  LocalApiBackend backend((dir / "tailscaled.sock").string());
  const auto pair = backend.certificate("tavernel.tail1234.ts.net");
  EXPECT_NE(pair.key_pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos) << pair.key_pem;
  EXPECT_EQ(pair.key_pem.find("CERTIFICATE"), std::string::npos);
  std::size_t certs = 0;
  for (std::size_t at = 0; (at = pair.cert_pem.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos; ++at) ++certs;
  EXPECT_EQ(certs, 2u) << "the chain, in order";
  EXPECT_EQ(pair.cert_pem.find("PRIVATE"), std::string::npos);
  EXPECT_EQ(pair.cert_pem.find("something else"), std::string::npos);
  // A certificate that is only its markers is no pair.
  daemon.answer("GET /localapi/v0/cert/other.tail1234.ts.net?type=pair", 200,
                answer.substr(0, answer.find("-----BEGIN CERTIFICATE")) +
                    "-----BEGIN CERTIFICATE-----\nMIIBkTCB\n-----END CERTIFICATE-----\n");
  EXPECT_THROW(backend.certificate("other.tail1234.ts.net"), std::runtime_error);
  const auto before = daemon.calls().size();
  EXPECT_THROW(backend.certificate("../../status?x"), std::runtime_error) << "a name from the daemon never makes a path";
  EXPECT_EQ(daemon.calls().size(), before);

  // The node's own addresses only (here the loopback address the status names; the IPv6 one is not
  // on this computer and is skipped).
  asio::io_context io;
  const auto acceptors = backend.listen(io.get_executor(), 0);
  ASSERT_EQ(acceptors.size(), 1u);
  EXPECT_EQ(acceptors[0].local_endpoint().address().to_string(), "127.0.0.1");
}

TEST_F(LocalApi, UnreachableDaemonAndBadAnswersAreErrors) {
  auto missing = std::make_unique<Node>(Config{dir.path().string(), "tavernel", "", false, {}},
                                        std::make_unique<LocalApiBackend>((dir / "nothing.sock").string()));
  const auto error = failure_of([&] { missing->start(); });
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("nothing.sock"), std::string::npos) << *error;
  EXPECT_EQ(error->find(".hpp"), std::string::npos) << "no library source locations: " << *error;

  daemon.answer(k_status, 200, k_running);
  auto n = node();
  ASSERT_NO_THROW(n->start());
  for (const char* bad : {"not json", "[]", R"({"AuthURL":"x"})", R"({"BackendState":5})",
                          R"({"BackendState":"Running","Self":{"TailscaleIPs":"1.2.3.4"}})",
                          R"({"BackendState":"Running","User":{"1":"x"}})", "{\"BackendState\":\"Run\xff\"}"}) {
    daemon.answer(k_status, 200, bad);
    EXPECT_TRUE(failure_of([&] { n->status(); })) << bad;
  }
  daemon.answer(k_status, 500, "internal error\n");
  EXPECT_EQ(failure_of([&] { n->status(); }), "GET /localapi/v0/status?peers=false: status 500: internal error");
  daemon.answer(k_status, 200, std::string(9 * 1024 * 1024, ' '));
  EXPECT_TRUE(failure_of([&] { n->status(); })) << "an answer past 8 MiB";
}

TEST_F(LocalApi, WithoutADaemonStartSaysSoAndTheSocketsArrivalIsSeen) {
  // Nothing at the path, then a socket nobody answers on (a daemon that stopped): no daemon, and
  // nothing new to try until a daemon makes its socket again.
  const auto path = dir / "later.sock";
  auto n = std::make_unique<Node>(Config{dir.path().string(), "tavernel", "", false, {}},
                                  std::make_unique<LocalApiBackend>(path.string()));
  try {
    n->start();
    FAIL() << "started without a daemon";
  } catch (const NoDaemon& e) {
    EXPECT_EQ(std::string(e.what()), "no tailnet daemon at " + path.string() + ": is tailscaled running?");
  }
  EXPECT_FALSE(n->backend().daemon_may_be_there());
  {
    local::acceptor stale(daemon_io, local::endpoint(path.string()));
  }
  EXPECT_TRUE(n->backend().daemon_may_be_there());
  EXPECT_EQ(try_start(*n), Start::no_daemon);
  EXPECT_FALSE(n->backend().daemon_may_be_there());
  std::filesystem::remove(path);
  {
    ReplayingDaemon back(path);
    back.answer(k_status, 200, k_running);
    EXPECT_TRUE(n->backend().daemon_may_be_there());
    EXPECT_EQ(try_start(*n), Start::ok);
  }
  // A daemon that answers, if only with a failure, is there: the helper exits as before.
  daemon.answer(k_status, 500, "internal error\n");
  auto failing = node();
  EXPECT_EQ(try_start(*failing), Start::failed);
}

TEST(DaemonSocket, EnvironmentThenOwnFolderThenSystem) {
  morvel_test::TempDir dir;
  ::unsetenv(k_socket_env);
  EXPECT_NE(find_daemon_socket(dir.path().string()), (dir / "tailscaled.sock").string());
  dir.write("tailscaled.sock", "");
  EXPECT_EQ(find_daemon_socket(dir.path().string()), (dir / "tailscaled.sock").string());
  ::setenv(k_socket_env, "/elsewhere.sock", 1);
  EXPECT_EQ(find_daemon_socket(dir.path().string()), "/elsewhere.sock");
  ::unsetenv(k_socket_env);
}

}  // namespace
}  // namespace morvelnet
