#pragma once
// The tailnet members' ports on Qt's event loop: QTimer sleeps, the server's HTTP interface, the
// `settings allow-login` run, the supervisor's state and restart, and the browser.

#include <QObject>

#include <functional>

#include "http_client.hpp"
#include "tavernel_core/net_watcher.hpp"
#include "tavernel_core/paths.hpp"
#include "tavernel_core/supervisor.hpp"
#include "web_sign_in.hpp"

namespace tavernel {

class QtNetPorts final : public NetPorts {
 public:
  // `unixClock` replaces the wall clock when set (tests).
  QtNetPorts(const Paths& paths, ServerHttp& http, Supervisor& supervisor, WebSignIn& webSignIn,
             std::function<double()> unixClock = {});

  double unixNow() override;
  void sleep(double seconds, std::function<void()> done) override;
  std::optional<QString> runningBind() override;
  std::optional<QString> settingsBind() override;
  void fetchNet(const QString& bind, std::function<void(std::optional<NetStatus>)> done) override;
  void logout(const QString& bind, std::function<void(std::optional<QString>)> done) override;
  void fetchVisit(const QString& which, const QString& bind,
                  std::function<void(std::optional<RemoteVisit>)> done) override;
  void allowLogin(const QString& login, std::function<void(std::optional<QString>)> done) override;
  void restartServer(std::function<void()> done) override;
  bool startWebSignIn(const QUrl& url, std::function<void()> closed) override;
  void finishWebSignIn() override;
  bool openInBrowser(const QUrl& url) override;

 private:
  const Paths& paths_;
  ServerHttp& http_;
  Supervisor& supervisor_;
  WebSignIn& webSignIn_;
  std::function<double()> unixClock_;
  QObject context_;  // drops pending callbacks when the ports go
};

}  // namespace tavernel
