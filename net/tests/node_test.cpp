/*
 * Tests how a daemon's raw status and who-is answers become the application's own view, and how a
 * Node behaves through start, status reads, logout and changes of login. The Node tests that
 * script a daemon hand the Node a ScriptedBackend and keep a plain pointer to it, through which
 * they set answers and errors, read the recorded calls and hook into a call while it runs.
 * Handover tests join two things: the last status read, and the era in which a lookup was made.
 * Order matters throughout, since start comes before any lookup and a status read before any
 * handover.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <utility>

#include "morvelnet/node.hpp"
#include "support/failure.hpp"
#include "support/scripted_backend.hpp"

namespace morvelnet {
namespace {

using test::failure_of;
using testing::ElementsAre;

// Builds the status of a signed-in node. The user id "7" in SelfNode must equal the key in users,
// because the login is found through it; tests break that link or change the entry to get other
// logins.
NodeStatus running(std::vector<std::string> addresses, std::string dns = "tavernel.tail-x.ts.net.") {
  NodeStatus s;
  s.backend_state = "Running";
  s.self = SelfNode{std::move(dns), std::move(addresses), "7"};
  s.users["7"] = UserProfile{"dj@example.com", "DJ", ""};
  return s;
}

TEST(NodeStatusMapping, StatesNamesAddressesAndLogins) {
  // Each row pairs a raw status with the whole mapped result, so a row also pins the fields that
  // must stay empty.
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
  // The table still holds only "7", so the id "8" finds no profile: the login comes out empty
  // while state, name and address are mapped as usual.
  other_user.self->user_id = "8";
  NodeStatus certs = running({"100.64.0.1"});
  // One certificate domain is enough to turn https on; every other row leaves the list empty and
  // expects false.
  certs.cert_domains = {"tavernel.tail-x.ts.net"};

  // The address rows fix the choice of ip: an IPv4 address wins wherever it stands, the last one
  // wins among several, and IPv6 alone gives an empty ip. For names, one trailing dot goes, so
  // "x.." becomes "x.". States without a mapping of their own, the empty one included, count as
  // "starting".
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
  // Fields are compared one by one so that a failure names both the field and the row.
  for (const auto& c : cases) {
    const Status s = map_status(c.in);
    EXPECT_EQ(s.state, c.out.state) << c.what;
    EXPECT_EQ(s.auth_url, c.out.auth_url) << c.what;
    EXPECT_EQ(s.name, c.out.name) << c.what;
    EXPECT_EQ(s.ip, c.out.ip) << c.what;
    EXPECT_EQ(s.login, c.out.login) << c.what;
    EXPECT_EQ(s.https, c.out.https) << c.what;
  }
}

TEST(NodeIdentity, OnlyAnUntaggedDeviceWithItsOwnersProfile) {
  const UserProfile p{"dj@example.com", "DJ", "https://example.com/p.png"};
  // The first member of WhoIs holds the tags and the second the optional profile. One tag is
  // enough to withhold the identity, even with a complete profile beside it.
  EXPECT_EQ(identity_of(WhoIs{{}, p})->login, "dj@example.com");
  EXPECT_EQ(identity_of(WhoIs{{}, p})->pic, "https://example.com/p.png");
  EXPECT_FALSE(identity_of(WhoIs{{"tag:server"}, p}));
  EXPECT_FALSE(identity_of(WhoIs{{}, std::nullopt}));

  auto backend = std::make_unique<test::ScriptedBackend>();
  // Taken before the move below, which empties the unique_ptr. The pointer is good only while the
  // node that now holds the backend lives.
  auto* b = backend.get();
  b->who_is_error = "no match for IP:port";
  Node node(Config{"d", "tavernel", "", false, {}}, std::move(backend));
  const boost::asio::ip::tcp::endpoint caller(boost::asio::ip::make_address("100.64.0.9"), 4000);
  EXPECT_FALSE(node.who_is(caller)) << "not started: no lookup";
  EXPECT_TRUE(b->calls.empty());
  ASSERT_NO_THROW(node.start());
  EXPECT_FALSE(node.who_is(caller)) << "a lookup error leaves the request without identity";
  // The error has to go before the answer is set, so that the next lookup succeeds.
  b->who_is_error.reset();
  b->who_is_answer = WhoIs{{}, p};
  EXPECT_EQ(node.who_is(caller)->name, "DJ");
  // The exact list proves two things: the question asked before start never reached the backend,
  // and the failed lookup wasn't remembered, since the same caller was asked about twice.
  EXPECT_THAT(b->calls, ElementsAre("start", "whois 100.64.0.9:4000", "whois 100.64.0.9:4000"));
}

// Follows one node through a failed start, a logout with nothing to log out, a good start and a
// failing status read. Later expectations depend on the earlier steps.
TEST(NodeLifecycle, StatusBeforeAndAfterStartAndItsErrors) {
  auto backend = std::make_unique<test::ScriptedBackend>();
  auto* b = backend.get();
  b->start_error = "daemon not reachable";
  Node node(Config{"d", "tavernel", "", false, {}}, std::move(backend));
  EXPECT_EQ(node.status().state, "starting");
  // failure_of gives something that tests false when nothing was thrown, so a status read before
  // start is an ordinary answer and not an error.
  EXPECT_FALSE(failure_of([&] { node.status(); }));
  EXPECT_EQ(failure_of([&] { node.start(); }), "daemon not reachable");
  EXPECT_EQ(node.status().state, "starting") << "a failed start leaves no client";
  EXPECT_EQ(failure_of([&] { node.logout(); }),
            "Couldn't sign this computer out of the tailnet: Tailscale hasn't started yet.");

  // The same node is started again: a failed start must not use it up.
  b->start_error.reset();
  ASSERT_NO_THROW(node.start());
  b->status_answer = running({"100.64.0.1"});
  EXPECT_EQ(node.status().state, "running");
  const boost::asio::ip::tcp::endpoint caller(boost::asio::ip::make_address("100.64.0.9"), 4000);
  const Lookup found = node.look_up(caller);
  // The logout above threw, yet it moved the era from 0 to 1. Code that compares eras must
  // therefore count attempts and not successes.
  EXPECT_EQ(found.era, 1u) << "a logout that found no node counts as the server's does";
  EXPECT_TRUE(node.may_hand_over(found));
  b->status_error = "status: connection refused";
  EXPECT_EQ(failure_of([&] { node.status(); }), "status: connection refused");
}

// Checks the order of a logout's steps: "logout", then "profile" only if that failed, then the
// preferences and a new login. A step that fails with no fallback ends the sequence, so its later
// calls must be absent from the list.
TEST(NodeLogout, FallsBackToANewProfileThenSignsInAgain) {
  struct Case {
    const char* what;
    // Errors to script for the four backend steps; an empty one lets its step succeed.
    std::optional<std::string> logout, profile, prefs, login;
    // The message expected from NodeError, or nullopt when the logout must not throw.
    std::optional<std::string> result;
    std::vector<std::string> calls;
  };
  // The name and control address in this text are those of the Config given to each node below, so
  // they must change together.
  const std::string prefs_call = "prefs tavernel true https://control.example";
  const Case cases[] = {
      {"plain logout", {}, {}, {}, {}, std::nullopt, {"logout", prefs_call, "login"}},
      {"logout fails, new profile", "500", {}, {}, {}, std::nullopt, {"logout", "profile", prefs_call, "login"}},
      {"both fail", "500 a", "403 b", {}, {},
       "Couldn't sign this computer out of the tailnet: Tailscale refused. Try again, or sign out in Tailscale itself.",
       {"logout", "profile"}},
      {"restart fails", {}, {}, "prefs refused", {},
       "Signed this computer out of the tailnet, but Tailscale couldn't start again for a new sign-in.",
       {"logout", prefs_call}},
      {"sign-in fails", {}, {}, {}, "login refused",
       "Signed this computer out of the tailnet, but couldn't begin a new sign-in.", {"logout", prefs_call, "login"}},
  };
  for (const auto& c : cases) {
    auto backend = std::make_unique<test::ScriptedBackend>();
    auto* b = backend.get();
    b->logout_error = c.logout;
    b->profile_error = c.profile;
    b->prefs_error = c.prefs;
    b->login_error = c.login;
    Node node(Config{"d", "tavernel", "https://control.example", false, {}}, std::move(backend));
    ASSERT_NO_THROW(node.start());
    // Drops the "start" entry, leaving only what the logout itself calls.
    b->calls.clear();
    // Stays empty unless logout throws. The comparison after the try block needs it: a row that
    // expects an error but gets none would otherwise skip the catch block and pass.
    std::optional<std::string> detail;
    try {
      node.logout();
    } catch (const NodeError& e) {
      EXPECT_EQ(e.what(), c.result) << c.what;
      EXPECT_EQ(e.detail().find("/localapi/"), std::string::npos) << "the daemon's words: " << e.detail();
      detail = e.detail();
    }
    EXPECT_EQ(detail.has_value(), c.result.has_value()) << c.what;
    EXPECT_EQ(b->calls, c.calls) << c.what;
  }
}

// Connections are offered to the server only while the node is signed in and running: a logout
// stops that at its start, and only a status read that no logout overlapped, finding the node not
// running and then running, lets it resume. Who-is answers count only while signed in, in the era
// they were asked in.
TEST(NodeHandover, OnlyWhileSignedInAndRunningAsReadsUntouchedByALogoutFoundIt) {
  auto backend = std::make_unique<test::ScriptedBackend>();
  auto* b = backend.get();
  Node node(Config{"d", "tavernel", "", false, {}}, std::move(backend));
  ASSERT_NO_THROW(node.start());
  b->who_is_answer = WhoIs{{}, UserProfile{"dj@example.com", "DJ", ""}};
  const boost::asio::ip::tcp::endpoint caller(boost::asio::ip::make_address("100.64.0.9"), 4000);
  NodeStatus signed_out;
  signed_out.backend_state = "NeedsLogin";
  NodeStatus stopped;
  stopped.backend_state = "Stopped";
  const NodeStatus up = running({"100.64.0.1"});
  // Makes a new lookup every time, so its era is current and the result turns on the node's state
  // alone.
  const auto offered = [&] { return node.may_hand_over(node.look_up(caller)); };
  // Scripts the daemon's answer, lets the node read it, then reports whether a connection would be
  // handed over.
  const auto read = [&](const NodeStatus& answer) {
    b->status_answer = answer;
    node.status();
    return offered();
  };
  EXPECT_FALSE(offered()) << "before any status read";
  EXPECT_TRUE(read(up));
  EXPECT_FALSE(read(stopped));
  EXPECT_TRUE(node.who_is(caller)) << "a node that stopped without a logout is signed in";
  EXPECT_TRUE(read(up)) << "a node that stopped and runs again, without a logout";
  b->status_error = "status: connection refused";
  EXPECT_EQ(failure_of([&] { node.status(); }), "status: connection refused");
  // The last good read said running, but a failed read withdraws that until another one succeeds.
  EXPECT_FALSE(offered()) << "a status that can't be read";
  b->status_error.reset();
  EXPECT_TRUE(read(up));

  // During the logout itself, and after it while the node still says it runs; an offer made with
  // a lookup from before the logout, never.
  const Lookup before = node.look_up(caller);
  // Starts as true so that the check after the logout fails if the hook never ran.
  bool during = true;
  // Runs inside the node's own logout and calls back into the node, so look_up and who_is must
  // work while the backend is being asked.
  b->on_call = [&](const std::string& call) {
    if (call == "logout") during = offered() || node.who_is(caller);
  };
  ASSERT_NO_THROW(node.logout());
  b->on_call = nullptr;
  EXPECT_FALSE(during);
  EXPECT_FALSE(offered());
  EXPECT_FALSE(read(signed_out));
  EXPECT_FALSE(node.who_is(caller)) << "no identity while signed out";
  EXPECT_TRUE(node.look_up(caller).failed) << "asked again at the next request";
  EXPECT_TRUE(read(up)) << "signed in again";
  EXPECT_FALSE(node.may_hand_over(before));
  // A logout advances the era by one, and the status reads and new sign-in after it add nothing.
  EXPECT_EQ(node.look_up(caller).era, before.era + 1);

  // A read that a logout overlapped counts for nothing but stopping handovers: its "running" may be
  // from before the logout.
  bool armed = true;
  b->on_call = [&](const std::string& call) {
    // exchange disarms the hook as it fires, so one status read sets off one logout.
    if (call == "status" && std::exchange(armed, false)) node.logout();
  };
  EXPECT_FALSE(read(up));
  armed = true;
  b->on_call = [&](const std::string& call) {
    // The name is tested first, so other calls don't use up the one shot. The status read below
    // comes back through this hook and returns here.
    if (call != "logout" || !std::exchange(armed, false)) return;
    b->status_answer = signed_out;
    node.status();
  };
  ASSERT_NO_THROW(node.logout());
  b->on_call = nullptr;
  EXPECT_TRUE(read(up)) << "a read begun after the logout ended";

  // A who-is answer that a logout overtook names nobody.
  armed = true;
  b->on_call = [&](const std::string& call) {
    // Matched by prefix because the recorded call also carries the caller's address and port.
    if (call.starts_with("whois") && std::exchange(armed, false)) node.logout();
  };
  EXPECT_FALSE(node.who_is(caller));
  // The hook refers to armed, which is destroyed before the node and its backend, so it is removed
  // here.
  b->on_call = nullptr;
}

// A logout that fails, before or after the node was signed out: handovers resume at the next read
// that finds it running. Each ends the relay's connections first.
TEST(NodeHandover, AfterAFailedLogoutAsFarAsItGot) {
  // The plain logout fails in both rows. With profile_fails the fallback fails too; with
  // prefs_fails the fallback works and the step after it fails.
  const struct {
    const char* what;
    bool profile_fails;
    bool prefs_fails;
    bool offered_when_running;
  } cases[] = {
      {"neither way out", true, false, true},
      {"signed out, the restart failed", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto backend = std::make_unique<test::ScriptedBackend>();
    auto* b = backend.get();
    Node node(Config{"d", "tavernel", "", false, {}}, std::move(backend));
    ASSERT_NO_THROW(node.start());
    int ended = 0;
    std::vector<std::string> calls_at_end;
    node.on_sign_in_change([&](const char*) {
      ++ended;
      // A copy of the calls made so far. They are cleared just before the logout, so an empty copy
      // means the handler ran ahead of the first backend call.
      calls_at_end = b->calls;
    });
    b->who_is_answer = WhoIs{{}, UserProfile{"dj@example.com", "DJ", ""}};
    b->status_answer = running({"100.64.0.1"});
    const boost::asio::ip::tcp::endpoint caller(boost::asio::ip::make_address("100.64.0.9"), 4000);
    // Without this read nothing could be handed over even before the logout, and the checks after
    // it would prove little.
    node.status();
    ASSERT_TRUE(node.may_hand_over(node.look_up(caller)));
    b->logout_error = "500";
    if (c.profile_fails) b->profile_error = "500";
    if (c.prefs_fails) b->prefs_error = "prefs refused";
    b->calls.clear();
    EXPECT_TRUE(failure_of([&] { node.logout(); }));
    EXPECT_EQ(ended, 1);
    EXPECT_TRUE(calls_at_end.empty()) << "connections end before the daemon is asked";
    node.status();
    EXPECT_EQ(node.may_hand_over(node.look_up(caller)), c.offered_when_running);
    // Then a full round, signed out and running again, must also lead back to handovers.
    NodeStatus signed_out;
    signed_out.backend_state = "NeedsLogin";
    b->status_answer = signed_out;
    node.status();
    b->status_answer = running({"100.64.0.1"});
    node.status();
    EXPECT_TRUE(node.may_hand_over(node.look_up(caller)));
    // The handler refers to locals that are destroyed before the node, so it is taken off first.
    node.on_sign_in_change({});
  }
}

// The node signed in as another login, or signed out, by the tailnet's own tools: what was looked
// up before is not trusted, and what carries the old login ends, as at a logout. A logout's own
// end of the sign-in, and a sign-in after one, are no such change.
TEST(NodeSignIn, ALoginChangedOutsideALogoutBeginsAnEra) {
  auto backend = std::make_unique<test::ScriptedBackend>();
  auto* b = backend.get();
  Node node(Config{"d", "tavernel", "", false, {}}, std::move(backend));
  ASSERT_NO_THROW(node.start());
  std::vector<std::string> ended;
  node.on_sign_in_change([&](const char* why) { ended.emplace_back(why); });
  b->who_is_answer = WhoIs{{}, UserProfile{"dj@example.com", "DJ", ""}};
  const boost::asio::ip::tcp::endpoint caller(boost::asio::ip::make_address("100.64.0.9"), 4000);
  NodeStatus alt = running({"100.64.0.1"});
  // The user id stays "7" and only the login differs, so the change has to be noticed by login.
  alt.users["7"].login = "alt@example.com";
  NodeStatus signed_out;
  signed_out.backend_state = "NeedsLogin";
  NodeStatus starting;
  starting.backend_state = "Starting";
  // Rows run in order on one node, and era and ended are running totals. The daemon's sign-out
  // raises both from 1 to 2, so signing in again leaves them at 2; our logout makes them 3, and
  // the signed-out status read after it adds nothing.
  const struct {
    const char* what;
    NodeStatus status;
    bool logout_first;
    std::uint64_t era;
    std::size_t ended;
  } steps[] = {
      {"signed in", running({"100.64.0.1"}), false, 0, 0},
      {"another account", alt, false, 1, 1},
      {"a status that doesn't tell", starting, false, 1, 1},
      {"signed out by the daemon", signed_out, false, 2, 2},
      {"signed in again", running({"100.64.0.1"}), false, 2, 2},
      {"our logout", signed_out, true, 3, 3},
      {"signed in after it", running({"100.64.0.1"}), false, 3, 3},
  };
  std::optional<Lookup> before;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.logout_first) node.logout();
    b->status_answer = step.status;
    node.status();
    EXPECT_EQ(ended.size(), step.ended);
    // Lookups are made only on running rows, so the era column is compared only there.
    if (step.status.backend_state != "Running") continue;
    const Lookup now = node.look_up(caller);
    EXPECT_EQ(now.era, step.era);
    EXPECT_TRUE(node.may_hand_over(now));
    if (before && before->era != now.era) {
      EXPECT_FALSE(node.may_hand_over(*before)) << "a lookup of the old login";
    }
    // Keeps the lookup of the latest running row, to be refused once a later row has a newer era.
    before = now;
  }
  // A sign-out by the daemon is reported as "login changed" too; "logout" is kept for the node's
  // own.
  EXPECT_EQ(ended, (std::vector<std::string>{"login changed", "login changed", "logout"}));
  node.on_sign_in_change({});
}

// The variable is cleared first, so the value found must come from creating the Node. It has to be
// there before start, as the last check shows.
TEST(NodeCreation, TurnsTheLogUploadOff) {
  ::unsetenv("TS_NO_LOGS_NO_SUPPORT");
  auto node = std::make_unique<Node>(Config{"d", "tavernel", "", false, {}}, std::make_unique<test::ScriptedBackend>());
  ASSERT_NE(std::getenv("TS_NO_LOGS_NO_SUPPORT"), nullptr);
  EXPECT_STREQ(std::getenv("TS_NO_LOGS_NO_SUPPORT"), "true");
  EXPECT_FALSE(node->started());
}

}  // namespace
}  // namespace morvelnet
