#pragma once
// The tailnet side of the server controller: the tailnet status of the running server, the sign-in
// page, sign-out and signing in again as a new device, and the device watcher, which every 3 s
// turns the server's last refused visit into a waiting device the user can allow or dismiss.
// Everything it waits for goes through `NetPorts`; all calls and callbacks happen on one thread.

#include <QSet>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "tavernel_core/documents.hpp"

namespace tavernel {

class NetPorts {
 public:
  virtual ~NetPorts() = default;
  // Seconds since the Unix epoch.
  virtual double unixNow() = 0;
  virtual void sleep(double seconds, std::function<void()> done) = 0;
  // The bind address of the loaded settings while the server runs; none in every other state.
  virtual std::optional<QString> runningBind() = 0;
  // The bind address of the loaded settings in any state; none when none are loaded.
  virtual std::optional<QString> settingsBind() = 0;
  // GET /api/net: none on any failure.
  virtual void fetchNet(const QString& bind, std::function<void(std::optional<NetStatus>)> done) = 0;
  // POST /api/net/logout: none on success, else the message.
  virtual void logout(const QString& bind, std::function<void(std::optional<QString>)> done) = 0;
  // GET /api/devices/WHICH: none when there is none or on any failure.
  virtual void fetchVisit(const QString& which, const QString& bind,
                          std::function<void(std::optional<RemoteVisit>)> done) = 0;
  // `settings allow-login`: none on success, else the message.
  virtual void allowLogin(const QString& login, std::function<void(std::optional<QString>)> done) = 0;
  // Stop the server, a fresh allowance of restarts, start it again.
  virtual void restartServer(std::function<void()> done) = 0;
  // The sign-in page in a session over the app's window; false when no session can be shown here.
  // `closed` is called once when the user closes the session.
  virtual bool startWebSignIn(const QUrl& url, std::function<void()> closed) = 0;
  // Close the session and bring the app's window back to the front.
  virtual void finishWebSignIn() = 0;
  // Opens the address in the default browser; false when that failed.
  virtual bool openInBrowser(const QUrl& url) = 0;
};

class NetWatcher {
 public:
  static constexpr double watchEvery = 3;
  static constexpr int newPageTries = 20;
  static constexpr double newPagePause = 0.5;

  explicit NetWatcher(NetPorts& ports, double watchSeconds = watchEvery);
  NetWatcher(const NetWatcher&) = delete;
  NetWatcher& operator=(const NetWatcher&) = delete;

  // Observers, called after each change of the member.
  std::function<void()> onNet;
  std::function<void(bool)> onSigningIn;
  std::function<void()> onWaitingDevice;
  std::function<void(bool)> onWantsAllowWindow;
  std::function<void(bool)> onAllowing;
  std::function<void()> onAllowError;

  const std::optional<NetStatus>& net() const { return net_; }
  bool signingIn() const { return signingIn_; }
  const std::optional<RemoteVisit>& waitingDevice() const { return waitingDevice_; }
  bool wantsAllowWindow() const { return wantsAllowWindow_; }
  void setWantsAllowWindow(bool wants);
  bool allowing() const { return allowing_; }
  const std::optional<QString>& allowError() const { return allowError_; }
  int promptShownElsewhere() const { return promptShownElsewhere_; }
  // An inline prompt came on screen, or left it.
  void promptShown() { ++promptShownElsewhere_; }
  void promptHidden();
  const QSet<QString>& dismissed() const { return dismissed_; }
  const QSet<QString>& offered() const { return offered_; }
  bool watching() const { return watching_; }

  // Starts the endless watcher loop; later calls do nothing.
  void startWatching();
  void refreshNet(std::function<void()> done = {});
  // Opens the sign-in page of `net`; false when there is none that may be opened.
  bool signIn();
  void signOut(std::function<void(std::optional<QString>)> done);
  void signInAsNewDevice(std::function<void(std::optional<QString>)> done);
  void allow(const RemoteVisit& visit, std::function<void()> done = {});
  void dontAllow(const RemoteVisit& visit);

 private:
  template <typename F>
  auto guarded(F f) {
    return [alive = std::weak_ptr<int>(alive_), f = std::move(f)](auto&&... args) mutable {
      if (alive.lock()) f(std::forward<decltype(args)>(args)...);
    };
  }
  void setNet(std::optional<NetStatus> net);
  void setSigningIn(bool signingIn);
  void setWaitingDevice(std::optional<RemoteVisit> visit);
  void setAllowing(bool allowing);
  void setAllowError(std::optional<QString> error);
  void watchPass();
  void consider(const std::optional<RemoteVisit>& visit);
  void tryNewPage(std::optional<QString> remembered, int tries, std::function<void(std::optional<QString>)> done);

  NetPorts& ports_;
  const double watchSeconds_;
  std::optional<NetStatus> net_;
  bool signingIn_ = false;
  std::optional<RemoteVisit> waitingDevice_;
  bool wantsAllowWindow_ = false;
  bool allowing_ = false;
  std::optional<QString> allowError_;
  int promptShownElsewhere_ = 0;
  QSet<QString> dismissed_;  // lower-cased logins
  QSet<QString> offered_;    // lower-cased logins
  bool watching_ = false;
  // Counts the starts and ends of Allows: a watcher answer asked for in another round is dropped.
  std::uint64_t allowRound_ = 0;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace tavernel
