// The tailnet members on hand-driven ports: every wait is a pending callback that the test answers.

#include "tavernel_core/net_watcher.hpp"

#include <gtest/gtest.h>

#include "support/fake_net_ports.hpp"
#include "support/qt_print.hpp"
#include "tavernel_core/device_prompt.hpp"

using namespace tavernel;

namespace {

using Ports = tavernel_test::FakeNetPorts;
NetStatus status(const char* state, const char* auth = nullptr) { return tavernel_test::netStatus(state, auth); }

RemoteVisit visit(const char* login, double at) {
  return {QString::fromUtf8(login), QStringLiteral("phone-1"), QStringLiteral("Mozilla/5.0 (iPhone)"), at};
}

struct Fixture {
  Ports ports;
  NetWatcher net{ports};
  int netChanges = 0, deviceChanges = 0;
  std::vector<bool> windowRequests;
  Fixture() {
    net.onNet = [this] { ++netChanges; };
    net.onWaitingDevice = [this] { ++deviceChanges; };
    net.onWantsAllowWindow = [this](bool w) { windowRequests.push_back(w); };
  }
};

}  // namespace

TEST(NetWatcher, RefreshAssignsOnlyChangesAndClearsOutsideRunning) {
  Fixture f;
  f.net.refreshNet();
  f.ports.answerNet(status("needs-login", "https://login.example.com/a/1"));
  f.net.refreshNet();
  f.ports.answerNet(status("needs-login", "https://login.example.com/a/1"));
  EXPECT_EQ(f.netChanges, 1);
  f.net.refreshNet();
  f.ports.answerNet(std::nullopt);  // a failed fetch
  EXPECT_FALSE(f.net.net());
  EXPECT_EQ(f.netChanges, 2);

  f.net.refreshNet();
  f.ports.answerNet(status("running"));
  ASSERT_TRUE(f.net.net());
  f.ports.running = false;
  bool done = false;
  f.net.refreshNet([&] { done = true; });
  EXPECT_TRUE(done);
  EXPECT_TRUE(f.ports.nets.empty());
  EXPECT_FALSE(f.net.net());

  // An answer that arrives after the server stopped doesn't bring the status back.
  f.ports.running = true;
  f.net.refreshNet();
  f.ports.running = false;
  f.ports.answerNet(status("running"));
  EXPECT_FALSE(f.net.net());
}

TEST(NetWatcher, SignInOpensTheBrowserAndClearsWhenTheTailnetRuns) {
  Fixture f;
  EXPECT_FALSE(f.net.signIn());  // no status yet
  f.net.refreshNet();
  f.ports.answerNet(status("needs-login", "file:///etc/passwd"));
  EXPECT_FALSE(f.net.signIn());
  EXPECT_FALSE(f.net.signingIn());
  EXPECT_TRUE(f.ports.browsed.empty());

  f.net.refreshNet();
  f.ports.answerNet(status("needs-login", "https://login.example.com/a/1"));
  EXPECT_TRUE(f.net.signIn());
  EXPECT_TRUE(f.net.signingIn());
  ASSERT_EQ(f.ports.browsed.size(), 1u);
  EXPECT_EQ(f.ports.browsed[0], QUrl(QStringLiteral("https://login.example.com/a/1")));
  f.net.refreshNet();
  f.ports.answerNet(status("starting"));
  EXPECT_TRUE(f.net.signingIn());
  f.net.refreshNet();
  f.ports.answerNet(status("running"));
  EXPECT_FALSE(f.net.signingIn());
  EXPECT_EQ(f.ports.finishes, 1);

  // A browser that can't be opened leaves nothing to wait for.
  Fixture g;
  g.ports.browserWorks = false;
  g.net.refreshNet();
  g.ports.answerNet(status("needs-login", "https://login.example.com/a/1"));
  EXPECT_FALSE(g.net.signIn());
  EXPECT_FALSE(g.net.signingIn());

  // A session that shows the page itself: closing it clears the flag, the browser stays shut.
  Fixture s;
  s.ports.sessionsWork = true;
  s.net.refreshNet();
  s.ports.answerNet(status("needs-login", "https://login.example.com/a/1"));
  EXPECT_TRUE(s.net.signIn());
  EXPECT_TRUE(s.ports.browsed.empty());
  EXPECT_TRUE(s.net.signingIn());
  s.ports.closed();
  EXPECT_FALSE(s.net.signingIn());
}

TEST(NetWatcher, SignOutAnswersTheLogoutsMessageAfterARefresh) {
  Fixture f;
  std::vector<std::optional<QString>> answers;
  f.net.signOut([&](std::optional<QString> m) { answers.push_back(m); });
  f.ports.take(f.ports.logouts)(QStringLiteral("The Tailscale connection isn't running."));
  EXPECT_TRUE(answers.empty());  // the refresh comes first
  f.ports.answerNet(status("stopped"));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], QStringLiteral("The Tailscale connection isn't running."));

  f.ports.bind.reset();  // no settings loaded
  f.net.signOut([&](std::optional<QString> m) { answers.push_back(m); });
  EXPECT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1], std::nullopt);
  EXPECT_TRUE(f.ports.logouts.empty());
}

TEST(NetWatcher, SignInAsNewDeviceWaitsForANewPage) {
  Fixture f;
  f.net.refreshNet();
  f.ports.answerNet(status("needs-login", "https://login.example.com/a/old"));
  std::vector<std::optional<QString>> answers;
  f.net.signInAsNewDevice([&](std::optional<QString> m) { answers.push_back(m); });
  f.ports.take(f.ports.logouts)(std::nullopt);
  f.ports.answerNet(status("needs-login", "https://login.example.com/a/old"));
  EXPECT_EQ(f.ports.runSleep(), 0.5);
  f.ports.answerNet(status("needs-login"));
  EXPECT_EQ(f.ports.runSleep(), 0.5);
  f.ports.answerNet(status("needs-login", "https://login.example.com/a/new"));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], std::nullopt);
  ASSERT_EQ(f.ports.browsed.size(), 1u);
  EXPECT_EQ(f.ports.browsed[0], QUrl(QStringLiteral("https://login.example.com/a/new")));

  // The server keeps offering the old page: 20 tries, about 10 s, then the message and no page.
  Fixture g;
  g.net.refreshNet();
  g.ports.answerNet(status("needs-login", "https://login.example.com/a/old"));
  g.net.signInAsNewDevice([&](std::optional<QString> m) { answers.push_back(m); });
  g.ports.take(g.ports.logouts)(std::nullopt);
  g.ports.answerNet(status("needs-login", "https://login.example.com/a/old"));
  double slept = 0;
  while (!g.ports.sleeps.empty()) {
    slept += g.ports.runSleep();
    g.ports.answerNet(status("needs-login", "https://login.example.com/a/old"));
  }
  EXPECT_EQ(slept, 10.0);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1], noNewSignInPage);
  EXPECT_TRUE(g.ports.browsed.empty());

  // A failed sign-out is answered at once.
  Fixture h;
  h.net.signInAsNewDevice([&](std::optional<QString> m) { answers.push_back(m); });
  h.ports.take(h.ports.logouts)(QStringLiteral("Couldn't sign out."));
  h.ports.answerNet(std::nullopt);
  EXPECT_EQ(answers.back(), QStringLiteral("Couldn't sign out."));
  EXPECT_TRUE(h.ports.sleeps.empty());
}

TEST(NetWatcher, WatcherOffersAVisitOnceAndIsSequential) {
  Fixture f;
  f.net.startWatching();
  f.net.startWatching();
  ASSERT_EQ(f.ports.sleeps.size(), 1u);  // one loop
  const double now = f.ports.clock;

  f.ports.pass(status("running"), visit("Friend@Example.com", now - 599));
  ASSERT_TRUE(f.net.waitingDevice());
  EXPECT_EQ(f.windowRequests, std::vector<bool>{true});
  f.net.setWantsAllowWindow(false);  // the window opened
  // The next pass waits for this one: one sleep pending, nothing else.
  EXPECT_EQ(f.ports.sleeps.size(), 1u);
  EXPECT_TRUE(f.ports.nets.empty());

  // The same visit again: no reassignment, no second window.
  f.ports.pass(status("running"), visit("Friend@Example.com", now - 599));
  EXPECT_EQ(f.deviceChanges, 1);
  EXPECT_EQ(f.windowRequests, (std::vector<bool>{true, false}));

  // 600 s old: no longer offered.
  f.ports.pass(status("running"), visit("Friend@Example.com", now - 600));
  EXPECT_FALSE(f.net.waitingDevice());

  // Stopped or starting: no visit fetched, the waiting device left alone, the status cleared.
  f.ports.pass(status("running"), visit("friend@example.com", now));
  ASSERT_TRUE(f.net.waitingDevice());
  EXPECT_EQ(f.windowRequests.size(), 2u);  // offered once per login, any letter case
  f.ports.running = false;
  f.ports.pass(std::nullopt, std::nullopt);
  EXPECT_TRUE(f.ports.visits.empty());
  EXPECT_TRUE(f.net.waitingDevice());
  EXPECT_FALSE(f.net.net());
  EXPECT_EQ(f.ports.sleeps.size(), 1u);
}

TEST(NetWatcher, AnInlinePromptKeepsTheWindowShutButCountsTheLoginAsOffered) {
  Fixture f;
  f.net.startWatching();
  f.net.promptShown();
  f.ports.pass(status("running"), visit("a@example.com", f.ports.clock));
  EXPECT_TRUE(f.net.waitingDevice());
  EXPECT_TRUE(f.windowRequests.empty());
  f.net.promptHidden();
  f.net.promptHidden();  // never below zero
  EXPECT_EQ(f.net.promptShownElsewhere(), 0);
  f.ports.pass(status("running"), visit("a@example.com", f.ports.clock));
  EXPECT_TRUE(f.windowRequests.empty());
  f.ports.pass(status("running"), visit("b@example.com", f.ports.clock));
  EXPECT_EQ(f.windowRequests, std::vector<bool>{true});
}

TEST(NetWatcher, DontAllowDismissesTheLoginInAnyLetterCase) {
  Fixture f;
  f.net.startWatching();
  f.ports.pass(status("running"), visit("Friend@Example.com", f.ports.clock));
  f.net.dontAllow(*f.net.waitingDevice());
  EXPECT_FALSE(f.net.waitingDevice());
  EXPECT_FALSE(f.net.wantsAllowWindow());
  EXPECT_TRUE(f.net.dismissed().contains(QStringLiteral("friend@example.com")));
  f.ports.pass(status("running"), visit("FRIEND@example.COM", f.ports.clock));
  EXPECT_FALSE(f.net.waitingDevice());
  EXPECT_TRUE(f.ports.allows.empty());  // nothing sent to the server
}

TEST(NetWatcher, AllowWritesTheLoginRestartsAndReportsFailures) {
  Fixture f;
  std::vector<bool> allowing;
  f.net.onAllowing = [&](bool a) { allowing.push_back(a); };
  f.net.startWatching();
  const RemoteVisit v = visit("friend@example.com", f.ports.clock);
  f.ports.pass(status("running"), v);

  f.net.allow(v);
  f.net.allow(v);  // a second click while the first runs does nothing
  ASSERT_EQ(f.ports.allows.size(), 1u);
  EXPECT_EQ(f.ports.allows.front().first, QStringLiteral("friend@example.com"));
  f.ports.take(f.ports.allows).second(QStringLiteral("config.toml is not writable"));
  EXPECT_EQ(f.net.allowError(), QStringLiteral("config.toml is not writable"));
  EXPECT_FALSE(f.net.allowing());
  EXPECT_TRUE(f.net.waitingDevice());  // still waiting
  EXPECT_TRUE(f.ports.restarts.empty());

  bool done = false;
  f.net.allow(v, [&] { done = true; });
  EXPECT_EQ(f.net.allowError(), std::nullopt);
  f.ports.take(f.ports.allows).second(std::nullopt);
  EXPECT_FALSE(f.net.waitingDevice());
  EXPECT_TRUE(f.net.allowing());  // until the server is back
  f.ports.take(f.ports.restarts)();
  EXPECT_FALSE(f.net.allowing());
  EXPECT_TRUE(done);
  EXPECT_EQ(allowing, (std::vector<bool>{true, false, true, false}));
}

TEST(NetWatcher, AnswersOfPassesBegunBeforeAnAllowEndedAreDropped) {
  Fixture f;
  f.net.startWatching();
  const RemoteVisit v = visit("friend@example.com", f.ports.clock);
  f.ports.pass(status("running"), v);
  ASSERT_TRUE(f.net.waitingDevice());

  // A pass asks for the last refused visit; its answer is still on its way when Allow ends.
  f.ports.runSleep();
  f.ports.answerNet(status("running"));
  ASSERT_EQ(f.ports.visits.size(), 1u);
  f.net.allow(v);
  f.ports.take(f.ports.allows).second(std::nullopt);
  ASSERT_FALSE(f.net.waitingDevice());
  f.ports.answerVisit(v);  // the old server still names the visit just allowed
  EXPECT_FALSE(f.net.waitingDevice());

  // A pass begun while the server restarts, answered after the restart ended: dropped too.
  f.ports.runSleep();
  f.ports.answerNet(status("running"));
  f.ports.take(f.ports.restarts)();
  EXPECT_FALSE(f.net.allowing());
  f.ports.answerVisit(v);
  EXPECT_FALSE(f.net.waitingDevice());
  EXPECT_EQ(f.deviceChanges, 2);  // set once, cleared once

  // Passes begun after the Allow count again.
  f.ports.pass(status("running"), visit("other@example.com", f.ports.clock));
  ASSERT_TRUE(f.net.waitingDevice());
  EXPECT_EQ(f.net.waitingDevice()->login, QStringLiteral("other@example.com"));
}
