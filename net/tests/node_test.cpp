#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include "morvelnet/node.hpp"
#include "support/scripted_backend.hpp"

namespace morvelnet {
namespace {

using testing::ElementsAre;

NodeStatus running(std::vector<std::string> addresses, std::string dns = "tavernel.tail-x.ts.net.") {
  NodeStatus s;
  s.backend_state = "Running";
  s.self = SelfNode{std::move(dns), std::move(addresses), "7"};
  s.users["7"] = UserProfile{"dj@example.com", "DJ", ""};
  return s;
}

TEST(NodeStatusMapping, StatesNamesAddressesAndLogins) {
  struct Case {
    const char* what;
    NodeStatus in;
    Status out;
  };
  NodeStatus needs_machine;
  needs_machine.backend_state = "NeedsMachineAuth";
  NodeStatus needs_login;
  needs_login.backend_state = "NeedsLogin";
  needs_login.auth_url = "https://login.example/a/1";
  NodeStatus stopped;
  stopped.backend_state = "Stopped";
  stopped.auth_url = "https://login.example/a/2";  // kept whatever the state
  NodeStatus starting;
  starting.backend_state = "Starting";
  NodeStatus empty;
  NodeStatus future;
  future.backend_state = "SomethingNew";
  NodeStatus other_user = running({"100.64.0.1"});
  other_user.self->user_id = "8";
  NodeStatus certs = running({"100.64.0.1"});
  certs.cert_domains = {"tavernel.tail-x.ts.net"};

  const Case cases[] = {
      {"running, v4 then v6", running({"100.64.0.1", "fd7a:115c:a1e0::1"}),
       {"running", "", "tavernel.tail-x.ts.net", "100.64.0.1", "dj@example.com", false}},
      {"v6 first", running({"fd7a:115c:a1e0::1", "100.64.0.1"}),
       {"running", "", "tavernel.tail-x.ts.net", "100.64.0.1", "dj@example.com", false}},
      {"two v4: the later", running({"100.64.0.1", "100.64.0.2"}),
       {"running", "", "tavernel.tail-x.ts.net", "100.64.0.2", "dj@example.com", false}},
      {"only v6", running({"fd7a:115c:a1e0::1"}), {"running", "", "tavernel.tail-x.ts.net", "", "dj@example.com", false}},
      {"no trailing dot", running({}, "tavernel.tail-x.ts.net"),
       {"running", "", "tavernel.tail-x.ts.net", "", "dj@example.com", false}},
      {"only one dot removed", running({}, "x.."), {"running", "", "x.", "", "dj@example.com", false}},
      {"user not in table", other_user, {"running", "", "tavernel.tail-x.ts.net", "100.64.0.1", "", false}},
      {"certificates", certs, {"running", "", "tavernel.tail-x.ts.net", "100.64.0.1", "dj@example.com", true}},
      {"needs login", needs_login, {"needs-login", "https://login.example/a/1", "", "", "", false}},
      {"needs machine auth", needs_machine, {"needs-login", "", "", "", "", false}},
      {"stopped", stopped, {"stopped", "https://login.example/a/2", "", "", "", false}},
      {"starting", starting, {"starting", "", "", "", "", false}},
      {"no state", empty, {"starting", "", "", "", "", false}},
      {"unknown state", future, {"starting", "", "", "", "", false}},
  };
  for (const auto& c : cases) {
    const Status s = map_status(c.in);
    EXPECT_EQ(s.State, c.out.State) << c.what;
    EXPECT_EQ(s.AuthURL, c.out.AuthURL) << c.what;
    EXPECT_EQ(s.Name, c.out.Name) << c.what;
    EXPECT_EQ(s.IP, c.out.IP) << c.what;
    EXPECT_EQ(s.Login, c.out.Login) << c.what;
    EXPECT_EQ(s.HTTPS, c.out.HTTPS) << c.what;
  }
}

TEST(NodeIdentity, OnlyAnUntaggedDeviceWithItsOwnersProfile) {
  const UserProfile p{"dj@example.com", "DJ", "https://example.com/p.png"};
  EXPECT_EQ(identity_of(WhoIs{{}, p})->login, "dj@example.com");
  EXPECT_EQ(identity_of(WhoIs{{}, p})->pic, "https://example.com/p.png");
  EXPECT_FALSE(identity_of(WhoIs{{"tag:server"}, p}));
  EXPECT_FALSE(identity_of(WhoIs{{}, std::nullopt}));

  auto backend = std::make_unique<test::ScriptedBackend>();
  auto* b = backend.get();
  b->who_is_error = "no match for IP:port";
  Node node(Config{"d", "tavernel", "", false, {}}, std::move(backend));
  const boost::asio::ip::tcp::endpoint caller(boost::asio::ip::make_address("100.64.0.9"), 4000);
  EXPECT_FALSE(node.WhoIs(caller)) << "not started: no lookup";
  EXPECT_TRUE(b->calls.empty());
  ASSERT_FALSE(node.Start());
  EXPECT_FALSE(node.WhoIs(caller)) << "a lookup error leaves the request without identity";
  b->who_is_error.reset();
  b->who_is_answer = WhoIs{{}, p};
  EXPECT_EQ(node.WhoIs(caller)->name, "DJ");
  EXPECT_THAT(b->calls, ElementsAre("start", "whois 100.64.0.9:4000", "whois 100.64.0.9:4000"));
}

TEST(NodeLifecycle, StatusBeforeAndAfterStartAndItsErrors) {
  auto backend = std::make_unique<test::ScriptedBackend>();
  auto* b = backend.get();
  b->start_error = "daemon not reachable";
  Node node(Config{"d", "tavernel", "", false, {}}, std::move(backend));
  auto before = node.Status();
  EXPECT_EQ(before.status.State, "starting");
  EXPECT_FALSE(before.error);
  EXPECT_EQ(node.Start(), "daemon not reachable");
  EXPECT_EQ(node.Status().status.State, "starting") << "a failed start leaves no client";
  EXPECT_EQ(node.Logout(), "not started");

  b->start_error.reset();
  ASSERT_FALSE(node.Start());
  b->status_answer = running({"100.64.0.1"});
  EXPECT_EQ(node.Status().status.State, "running");
  b->status_error = "status: connection refused";
  const auto failed = node.Status();
  EXPECT_EQ(failed.error, "status: connection refused");
  EXPECT_EQ(failed.status.State, "");
  EXPECT_FALSE(failed.status.HTTPS);
}

TEST(NodeLogout, FallsBackToANewProfileThenSignsInAgain) {
  struct Case {
    const char* what;
    std::optional<std::string> logout, profile, prefs, login;
    Error result;
    std::vector<std::string> calls;
  };
  const std::string prefs_call = "prefs tavernel true https://control.example";
  const Case cases[] = {
      {"plain logout", {}, {}, {}, {}, std::nullopt, {"logout", prefs_call, "login"}},
      {"logout fails, new profile", "500", {}, {}, {}, std::nullopt, {"logout", "profile", prefs_call, "login"}},
      {"both fail: the profile's error", "500 a", "403 b", {}, {}, "logout: 403 b", {"logout", "profile"}},
      {"restart fails", {}, {}, "prefs refused", {}, "prefs refused", {"logout", prefs_call}},
      {"sign-in fails", {}, {}, {}, "login refused", "login refused", {"logout", prefs_call, "login"}},
  };
  for (const auto& c : cases) {
    auto backend = std::make_unique<test::ScriptedBackend>();
    auto* b = backend.get();
    b->logout_error = c.logout;
    b->profile_error = c.profile;
    b->prefs_error = c.prefs;
    b->login_error = c.login;
    Node node(Config{"d", "tavernel", "https://control.example", false, {}}, std::move(backend));
    ASSERT_FALSE(node.Start());
    b->calls.clear();
    EXPECT_EQ(node.Logout(), c.result) << c.what;
    EXPECT_EQ(b->calls, c.calls) << c.what;
  }
}

TEST(NodeNew, TurnsTheLogUploadOff) {
  ::unsetenv("TS_NO_LOGS_NO_SUPPORT");
  auto node = New(Config{"d", "tavernel", "", false, {}}, std::make_unique<test::ScriptedBackend>());
  ASSERT_NE(std::getenv("TS_NO_LOGS_NO_SUPPORT"), nullptr);
  EXPECT_STREQ(std::getenv("TS_NO_LOGS_NO_SUPPORT"), "true");
  EXPECT_FALSE(node->started());
}

}  // namespace
}  // namespace morvelnet
