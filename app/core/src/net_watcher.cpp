#include "tavernel_core/net_watcher.hpp"

#include "tavernel_core/device_prompt.hpp"

namespace tavernel {
namespace {

void call(const std::function<void()>& done) {
  if (done) done();
}

}  // namespace

NetWatcher::NetWatcher(NetPorts& ports, double watchSeconds) : ports_(ports), watchSeconds_(watchSeconds) {}

void NetWatcher::setNet(std::optional<NetStatus> net) {
  if (net == net_) return;
  net_ = std::move(net);
  if (onNet) onNet();
}

void NetWatcher::setSigningIn(bool signingIn) {
  if (signingIn == signingIn_) return;
  signingIn_ = signingIn;
  if (onSigningIn) onSigningIn(signingIn);
}

void NetWatcher::setWaitingDevice(std::optional<RemoteVisit> visit) {
  if (visit == waitingDevice_) return;
  waitingDevice_ = std::move(visit);
  if (onWaitingDevice) onWaitingDevice();
}

void NetWatcher::setWantsAllowWindow(bool wants) {
  if (wants == wantsAllowWindow_) return;
  wantsAllowWindow_ = wants;
  if (onWantsAllowWindow) onWantsAllowWindow(wants);
}

void NetWatcher::setAllowing(bool allowing) {
  if (allowing == allowing_) return;
  allowing_ = allowing;
  if (onAllowing) onAllowing(allowing);
}

void NetWatcher::setAllowError(std::optional<QString> error) {
  if (error == allowError_) return;
  allowError_ = std::move(error);
  if (onAllowError) onAllowError();
}

void NetWatcher::promptHidden() {
  if (promptShownElsewhere_ > 0) --promptShownElsewhere_;
}

void NetWatcher::refreshNet(std::function<void()> done) {
  const auto bind = ports_.runningBind();
  if (!bind) {
    setNet(std::nullopt);
    return call(done);
  }
  ports_.fetchNet(*bind, guarded([this, done = std::move(done)](std::optional<NetStatus> fetched) {
    // The server stopped while the answer was on its way: it no longer counts.
    if (!ports_.runningBind()) fetched.reset();
    const bool tailnetRuns = fetched && fetched->state == QLatin1String("running");
    setNet(std::move(fetched));
    if (signingIn_ && tailnetRuns) {
      setSigningIn(false);
      ports_.finishWebSignIn();
    }
    call(done);
  }));
}

bool NetWatcher::signIn() {
  // Only a page that is safe to show: https, or http to this computer.
  const auto url = signInURL(net_);
  if (!url) return false;
  setSigningIn(true);
  if (ports_.startWebSignIn(*url, guarded([this] { setSigningIn(false); }))) return true;
  if (ports_.openInBrowser(*url)) return true;
  setSigningIn(false);  // nothing opened: nothing to wait for
  return false;
}

void NetWatcher::signOut(std::function<void(std::optional<QString>)> done) {
  const auto bind = ports_.settingsBind();
  if (!bind) return done(std::nullopt);
  ports_.logout(*bind, guarded([this, done = std::move(done)](std::optional<QString> error) {
    refreshNet(guarded([done, error] { done(error); }));
  }));
}

void NetWatcher::signInAsNewDevice(std::function<void(std::optional<QString>)> done) {
  std::optional<QString> remembered = net_ ? net_->authUrl : std::nullopt;
  signOut(guarded([this, remembered, done = std::move(done)](std::optional<QString> error) {
    if (error) return done(error);
    tryNewPage(remembered, 1, done);
  }));
}

void NetWatcher::tryNewPage(std::optional<QString> remembered, int tries,
                            std::function<void(std::optional<QString>)> done) {
  if (net_ && net_->authUrl && (!remembered || *net_->authUrl != *remembered)) {
    signIn();
    return done(std::nullopt);
  }
  ports_.sleep(newPagePause, guarded([this, remembered, tries, done = std::move(done)] {
    refreshNet(guarded([this, remembered, tries, done] {
      if (tries >= newPageTries) return done(noNewSignInPage);
      tryNewPage(remembered, tries + 1, done);
    }));
  }));
}

void NetWatcher::startWatching() {
  if (watching_) return;
  watching_ = true;
  watchPass();
}

// One pass: sleep, refresh the status, then look at the last refused visit. The next pass starts
// only when this one has finished, however long its requests took.
void NetWatcher::watchPass() {
  ports_.sleep(watchSeconds_, guarded([this] {
    refreshNet(guarded([this] {
      const auto bind = ports_.runningBind();
      if (!bind) return watchPass();  // stopped or starting: the waiting device stays as it is
      // An Allow begun or ended while the answer was on its way makes it stale: the old server may
      // still name the visit that was just allowed.
      ports_.fetchVisit(QStringLiteral("last-denied"), *bind,
                        guarded([this, round = allowRound_](std::optional<RemoteVisit> visit) {
                          if (round == allowRound_ && !allowing_) consider(visit);
                          watchPass();
                        }));
    }));
  }));
}

void NetWatcher::consider(const std::optional<RemoteVisit>& visit) {
  std::optional<RemoteVisit> candidate = deviceCandidate(visit, ports_.unixNow(), dismissed_);
  setWaitingDevice(candidate);
  if (!candidate) return;
  const QString login = candidate->login.toLower();
  if (offered_.contains(login)) return;
  offered_.insert(login);
  if (promptShownElsewhere_ == 0) setWantsAllowWindow(true);
}

void NetWatcher::allow(const RemoteVisit& visit, std::function<void()> done) {
  if (allowing_) return call(done);
  ++allowRound_;
  setAllowing(true);
  setAllowError(std::nullopt);
  ports_.allowLogin(visit.login, guarded([this, done = std::move(done)](std::optional<QString> error) {
    if (error) {
      ++allowRound_;
      setAllowError(std::move(error));
      setAllowing(false);
      return call(done);
    }
    setWaitingDevice(std::nullopt);
    setWantsAllowWindow(false);
    // The server reads its allowed logins only at start.
    ports_.restartServer(guarded([this, done] {
      ++allowRound_;
      setAllowing(false);
      call(done);
    }));
  }));
}

void NetWatcher::dontAllow(const RemoteVisit& visit) {
  dismissed_.insert(visit.login.toLower());
  setWaitingDevice(std::nullopt);
  setWantsAllowWindow(false);
}

}  // namespace tavernel
