/*
 * Connects the tailnet watcher's port calls to the supervisor, the HTTP functions, the settings
 * command and the browser. Sleeps, requests and the allow-login run are tied to `context_`, so
 * their callbacks are dropped when it is destroyed. The supervisor, HTTP client, sign-in object
 * and paths are held by reference and must outlive this object.
 */
#include "net_ports.hpp"

#include <QDateTime>
#include <QTimer>

#include <chrono>
#include <cmath>

#include "cli_runner.hpp"

namespace tavernel {

QtNetPorts::QtNetPorts(const Paths& paths, ServerHttp& http, Supervisor& supervisor, WebSignIn& webSignIn,
                       std::function<double()> unixClock)
    : paths_(paths), http_(http), supervisor_(supervisor), webSignIn_(webSignIn), unixClock_(std::move(unixClock)) {}

double QtNetPorts::unixNow() {
  if (unixClock_) return unixClock_();
  return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

void QtNetPorts::sleep(double seconds, std::function<void()> done) {
  // Rounded to whole milliseconds: 0.25 s waits 250 ms. Even a zero wait calls `done` from the
  // event loop, not from inside this call.
  QTimer::singleShot(std::chrono::milliseconds(std::llround(seconds * 1000)), &context_, std::move(done));
}

std::optional<QString> QtNetPorts::runningBind() {
  // The address is given only in the running state; `settingsBind` gives it in any state once
  // settings are known.
  if (supervisor_.state().kind != State::Kind::running) return std::nullopt;
  return settingsBind();
}

std::optional<QString> QtNetPorts::settingsBind() {
  if (!supervisor_.settings()) return std::nullopt;
  return supervisor_.settings()->bind;
}

void QtNetPorts::fetchNet(const QString& bind, std::function<void(std::optional<NetStatus>)> done) {
  MorvelCLI::net(http_, bind, &context_, std::move(done));
}

void QtNetPorts::logout(const QString& bind, std::function<void(std::optional<QString>)> done) {
  MorvelCLI::netLogout(http_, bind, &context_, std::move(done));
}

void QtNetPorts::fetchVisit(const QString& which, const QString& bind,
                            std::function<void(std::optional<RemoteVisit>)> done) {
  MorvelCLI::visit(http_, which, bind, &context_, std::move(done));
}

void QtNetPorts::allowLogin(const QString& login, std::function<void(std::optional<QString>)> done) {
  MorvelCLI::allowLogin(paths_, login, &context_, std::move(done));
}

void QtNetPorts::restartServer(std::function<void()> done) { supervisor_.restart(std::move(done)); }

bool QtNetPorts::startWebSignIn(const QUrl& url, std::function<void()> closed) {
  return webSignIn_.start(url, std::move(closed));
}

void QtNetPorts::finishWebSignIn() { webSignIn_.finish(); }

// The qualified name is needed: a plain call would find this method again and recurse without end.
bool QtNetPorts::openInBrowser(const QUrl& url) { return tavernel::openInBrowser(url); }

}  // namespace tavernel
