/*
 * Stands in for the server, the clock, the browser and the web sign-in session, so that tests can
 * step the tailnet code by hand. Each asynchronous request is queued with its callback and nothing
 * moves on until a test answers it, while plain switches decide what the immediate calls return.
 * For the watcher, one helper plays a whole round in its fixed order: the sleep, the status, then
 * the refused visit.
 */
#pragma once
// Hand-driven ports for the tailnet members: every wait is a pending callback that the test
// answers; the browser, the web session and the server's restart are recorded.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "support/pending.hpp"
#include "tavernel_core/net_watcher.hpp"

namespace tavernel_test {

using tavernel::NetStatus;
using tavernel::NetWatcher;
using tavernel::RemoteVisit;

struct FakeNetPorts final : tavernel::NetPorts {
  // Unix time in seconds; it moves only when a test changes it.
  double clock = 1'700'000'000;
  std::optional<QString> bind = QStringLiteral("127.0.0.1:8686");
  // When false, runningBind() gives nothing while settingsBind() still returns the address, as
  // with a configured server that is down.
  bool running = true;
  std::deque<std::pair<double, std::function<void()>>> sleeps;
  std::deque<std::function<void(std::optional<NetStatus>)>> nets;
  std::deque<std::function<void(std::optional<QString>)>> logouts;
  std::deque<std::pair<QString, std::function<void(std::optional<RemoteVisit>)>>> visits;
  std::deque<std::pair<QString, std::function<void(std::optional<QString>)>>> allows;
  std::deque<std::function<void()>> restarts;
  std::vector<QUrl> sessions, browsed;
  // Belongs to the latest session only; a test calls it to play the closing of the window.
  std::function<void()> closed;
  bool sessionsWork = false;
  bool browserWorks = true;
  int finishes = 0;

  double unixNow() override { return clock; }
  void sleep(double s, std::function<void()> done) override { sleeps.emplace_back(s, std::move(done)); }
  std::optional<QString> runningBind() override { return running ? bind : std::nullopt; }
  std::optional<QString> settingsBind() override { return bind; }
  void fetchNet(const QString&, std::function<void(std::optional<NetStatus>)> done) override {
    nets.push_back(std::move(done));
  }
  void logout(const QString&, std::function<void(std::optional<QString>)> done) override {
    logouts.push_back(std::move(done));
  }
  void fetchVisit(const QString& which, const QString&, std::function<void(std::optional<RemoteVisit>)> done) override {
    visits.emplace_back(which, std::move(done));
  }
  void allowLogin(const QString& login, std::function<void(std::optional<QString>)> done) override {
    allows.emplace_back(login, std::move(done));
  }
  void restartServer(std::function<void()> done) override { restarts.push_back(std::move(done)); }
  bool startWebSignIn(const QUrl& url, std::function<void()> c) override {
    // A refused session is not recorded and its callback is dropped.
    if (!sessionsWork) return false;
    sessions.push_back(url);
    closed = std::move(c);
    return true;
  }
  void finishWebSignIn() override { ++finishes; }
  bool openInBrowser(const QUrl& url) override {
    // Recorded before the result is known, so a failed attempt is listed too.
    browsed.push_back(url);
    return browserWorks;
  }

  template <typename Q>
  static auto take(Q& q) {
    return takeFront(q);
  }
  double runSleep() {
    auto [s, f] = take(sleeps);
    f();
    return s;
  }
  void answerNet(std::optional<NetStatus> n) { take(nets)(std::move(n)); }
  void answerVisit(std::optional<RemoteVisit> v) {
    auto [which, f] = take(visits);
    // The watcher may ask for refused visits only, so a request of another kind fails the test
    // here.
    EXPECT_EQ(which, QStringLiteral("last-denied"));
    f(std::move(v));
  }
  // One watcher pass: its sleep, the status, then (while running) the refused visit.
  void pass(std::optional<NetStatus> n, std::optional<RemoteVisit> v) {
    EXPECT_EQ(runSleep(), NetWatcher::watchEvery);
    // Without a running server the round ends after its sleep, and `n` and `v` go unused.
    if (!running) return;
    answerNet(std::move(n));
    answerVisit(std::move(v));
  }
};

inline NetStatus netStatus(const char* state, const char* auth = nullptr) {
  NetStatus n;
  n.state = QString::fromUtf8(state);
  if (auth) n.authUrl = QString::fromUtf8(auth);
  // Only a running node gets a name, so the other states look like a node that isn't on the
  // tailnet yet.
  if (n.state == QLatin1String("running")) n.name = QStringLiteral("tavernel.tail1.ts.net");
  return n;
}

}  // namespace tavernel_test
