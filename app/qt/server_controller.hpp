#pragma once
// The one owner of the server program, on the main thread: its observable members are properties
// with change signals; every change of `state` is also printed as one line on standard output.

#include <QObject>
#include <QUrl>

#include <functional>
#include <optional>

#include "qt_ports.hpp"
#include "tavernel_core/device_prompt.hpp"
#include "tavernel_core/documents.hpp"
#include "tavernel_core/paths.hpp"
#include "tavernel_core/supervisor.hpp"

Q_DECLARE_METATYPE(tavernel::State)
Q_DECLARE_METATYPE(std::optional<tavernel::ConfigSettings>)

namespace tavernel {

class ServerController final : public QObject {
  Q_OBJECT
  Q_PROPERTY(tavernel::State state READ state NOTIFY stateChanged)
  Q_PROPERTY(std::optional<tavernel::ConfigSettings> settings READ settings NOTIFY settingsChanged)
  Q_PROPERTY(bool wantsSetup READ wantsSetup WRITE setWantsSetup NOTIFY wantsSetupChanged)
  Q_PROPERTY(QUrl localURL READ localURLOrEmpty NOTIFY settingsChanged)

 public:
  explicit ServerController(const Paths& paths, QObject* parent = nullptr);

  const State& state() const { return supervisor_.state(); }
  const std::optional<ConfigSettings>& settings() const { return supervisor_.settings(); }
  bool wantsSetup() const { return supervisor_.wantsSetup(); }
  void setWantsSetup(bool wants) { supervisor_.setWantsSetup(wants); }
  std::optional<QUrl> localURL() const { return supervisor_.localURL(); }
  void adoptSettings(ConfigSettings settings) { supervisor_.adoptSettings(std::move(settings)); }
  QUrl localURLOrEmpty() const { return localURL().value_or(QUrl()); }

  void start(std::function<void()> done = {}) { supervisor_.start(std::move(done)); }
  void stop(std::function<void()> done = {}) { supervisor_.stop(std::move(done)); }
  void restart(std::function<void()> done = {}) { supervisor_.restart(std::move(done)); }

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

 private:
  const Paths& paths_;
  QtSupervisorPorts ports_;
  Supervisor supervisor_;
  SetupStep setupStep_ = SetupStep::welcome;
  SettingsTab settingsTab_ = SettingsTab::folders;
};

}  // namespace tavernel
