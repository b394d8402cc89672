#pragma once
// The one owner of the server program, on the main thread: its observable members are properties
// with change signals; every change of `state` is also printed as one line on standard output.
// It also carries the tailnet members: the status, the sign-in page, sign-out, and the device
// watcher with the waiting device and the Allow / Don't Allow answers.

#include <QObject>
#include <QUrl>

#include <functional>
#include <optional>

#include "net_ports.hpp"
#include "qt_ports.hpp"
#include "tavernel_core/device_prompt.hpp"
#include "tavernel_core/documents.hpp"
#include "tavernel_core/net_watcher.hpp"
#include "tavernel_core/paths.hpp"
#include "tavernel_core/prompt_hosts.hpp"
#include "tavernel_core/supervisor.hpp"
#include "web_sign_in.hpp"

Q_DECLARE_METATYPE(tavernel::State)
Q_DECLARE_METATYPE(std::optional<tavernel::ConfigSettings>)
Q_DECLARE_METATYPE(std::optional<tavernel::NetStatus>)
Q_DECLARE_METATYPE(std::optional<tavernel::RemoteVisit>)

namespace tavernel {

// How the device watcher keeps time; tests shorten the pause, set the clock or answer for the server.
struct WatcherOptions {
  double every = NetWatcher::watchEvery;
  std::function<double()> unixClock;  // seconds since the epoch; the wall clock when unset
  NetPorts* ports = nullptr;          // the tailnet members' ports; the server's own when unset
};

class ServerController final : public QObject {
  Q_OBJECT
  Q_PROPERTY(tavernel::State state READ state NOTIFY stateChanged)
  Q_PROPERTY(std::optional<tavernel::ConfigSettings> settings READ settings NOTIFY settingsChanged)
  Q_PROPERTY(std::optional<tavernel::NetStatus> net READ net NOTIFY netChanged)
  Q_PROPERTY(bool signingIn READ signingIn NOTIFY signingInChanged)
  Q_PROPERTY(bool wantsSetup READ wantsSetup WRITE setWantsSetup NOTIFY wantsSetupChanged)
  Q_PROPERTY(std::optional<tavernel::RemoteVisit> waitingDevice READ waitingDevice NOTIFY waitingDeviceChanged)
  Q_PROPERTY(bool wantsAllowWindow READ wantsAllowWindow WRITE setWantsAllowWindow NOTIFY wantsAllowWindowChanged)
  Q_PROPERTY(bool allowing READ allowing NOTIFY allowingChanged)
  Q_PROPERTY(std::optional<QString> allowError READ allowError NOTIFY allowErrorChanged)
  Q_PROPERTY(QUrl localURL READ localURLOrEmpty NOTIFY settingsChanged)

 public:
  explicit ServerController(const Paths& paths, QObject* parent = nullptr);
  ServerController(const Paths& paths, WatcherOptions watcher, QObject* parent = nullptr);

  const State& state() const { return supervisor_.state(); }
  const std::optional<ConfigSettings>& settings() const { return supervisor_.settings(); }
  bool wantsSetup() const { return supervisor_.wantsSetup(); }
  void setWantsSetup(bool wants) { supervisor_.setWantsSetup(wants); }
  std::optional<QUrl> localURL() const { return supervisor_.localURL(); }
  void adoptSettings(ConfigSettings settings) { supervisor_.adoptSettings(std::move(settings)); }
  QUrl localURLOrEmpty() const { return localURL().value_or(QUrl()); }

  // The first `start` also starts the device and tailnet watcher (every 3 s, for the app's life).
  void start(std::function<void()> done = {});
  void stop(std::function<void()> done = {}) { supervisor_.stop(std::move(done)); }
  void restart(std::function<void()> done = {}) { supervisor_.restart(std::move(done)); }
  // The watcher alone, without a server (tests); `start` does this too.
  void startWatching() { net_.startWatching(); }

  // The tailnet status while the server runs and answers, else none.
  const std::optional<NetStatus>& net() const { return net_.net(); }
  // A sign-in page is open.
  bool signingIn() const { return net_.signingIn(); }
  const std::optional<RemoteVisit>& waitingDevice() const { return net_.waitingDevice(); }
  bool wantsAllowWindow() const { return net_.wantsAllowWindow(); }
  void setWantsAllowWindow(bool wants) { net_.setWantsAllowWindow(wants); }
  bool allowing() const { return net_.allowing(); }
  const std::optional<QString>& allowError() const { return net_.allowError(); }
  // How many inline device prompts are on screen (see ShowsDeviceRequests); while above 0 the
  // watcher doesn't ask for the "allow" window.
  int promptShownElsewhere() const { return net_.promptShownElsewhere(); }
  // The places that show the device prompt while on screen (see PromptHosts): one of them, the last
  // to come, holds the live prompt; `livePromptChanged` tells the others.
  int addPromptHost(bool inlinePrompt);
  void removePromptHost(int id);
  bool promptLive(int id) const { return promptHosts_.live(id); }

  void refreshNet(std::function<void()> done = {}) { net_.refreshNet(std::move(done)); }
  // Opens the sign-in page of `net` (https, or http to this computer) in the browser; false when
  // there is none or it couldn't be opened.
  bool signIn() { return net_.signIn(); }
  // Each answers an error message for the user, or none.
  void signOut(std::function<void(std::optional<QString>)> done) { net_.signOut(std::move(done)); }
  void signInAsNewDevice(std::function<void(std::optional<QString>)> done) {
    net_.signInAsNewDevice(std::move(done));
  }
  // Allows the visit's login in config.toml and restarts the server.
  void allow(const RemoteVisit& visit, std::function<void()> done = {}) { net_.allow(visit, std::move(done)); }
  // Ignores the visit's login for the rest of this run.
  void dontAllow(const RemoteVisit& visit) { net_.dontAllow(visit); }
  WebSignIn& webSignIn() { return webSignIn_; }

  const Paths& paths() const { return paths_; }
  ServerHttp& http() { return ports_.http(); }

  // The page of the setup wizard and the tab of the settings window, set before opening them.
  SetupStep setupStep() const { return setupStep_; }
  void setSetupStep(SetupStep step);
  SettingsTab settingsTab() const { return settingsTab_; }
  void setSettingsTab(SettingsTab tab);

 signals:
  void stateChanged(const tavernel::State& state);
  void settingsChanged();
  void wantsSetupChanged(bool wants);
  void setupStepChanged(tavernel::SetupStep step);
  void settingsTabChanged(tavernel::SettingsTab tab);
  void netChanged();
  void signingInChanged(bool signingIn);
  void waitingDeviceChanged();
  void wantsAllowWindowChanged(bool wants);
  void allowingChanged(bool allowing);
  void allowErrorChanged();
  void livePromptChanged();

 private:
  const Paths& paths_;
  QtSupervisorPorts ports_;
  Supervisor supervisor_;
  SetupStep setupStep_ = SetupStep::welcome;
  SettingsTab settingsTab_ = SettingsTab::folders;
  WebSignIn webSignIn_;
  QtNetPorts netPorts_;
  NetWatcher net_;
  PromptHosts promptHosts_;
};

}  // namespace tavernel
