#include "server_controller.hpp"

#include <cstdio>

namespace tavernel {

ServerController::ServerController(const Paths& paths, QObject* parent)
    : QObject(parent), paths_(paths), ports_(paths), supervisor_(ports_) {
  supervisor_.onState = [this](const State& state) {
    const QByteArray line = state.line().toUtf8() + '\n';
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fflush(stdout);
    emit stateChanged(state);
  };
  supervisor_.onSettings = [this] { emit settingsChanged(); };
  supervisor_.onWantsSetup = [this](bool wants) { emit wantsSetupChanged(wants); };
}

void ServerController::setSetupStep(SetupStep step) {
  if (step == setupStep_) return;
  setupStep_ = step;
  emit setupStepChanged(step);
}

void ServerController::setSettingsTab(SettingsTab tab) {
  if (tab == settingsTab_) return;
  settingsTab_ = tab;
  emit settingsTabChanged(tab);
}

}  // namespace tavernel
