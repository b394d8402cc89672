/*
 * Ties the supervisor and the tailnet watcher together and republishes their callbacks as Qt
 * signals. A state change is printed, then signalled, then makes the watcher fetch the status
 * again. Prompt hosts are counted here so that the watcher knows when an inline prompt is on
 * screen.
 */
#include "server_controller.hpp"

#include <cstdio>

namespace tavernel {

ServerController::ServerController(const Paths& paths, QObject* parent)
    : ServerController(paths, WatcherOptions{}, parent) {}

// The members are built in the order they are declared, which lets `netPorts_` and `net_` refer to
// those before them. `netPorts_` is built even when `watcher.ports` takes its place.
ServerController::ServerController(const Paths& paths, WatcherOptions watcher, QObject* parent)
    : QObject(parent),
      paths_(paths),
      ports_(paths),
      supervisor_(ports_),
      netPorts_(paths, ports_.http(), supervisor_, webSignIn_, std::move(watcher.unixClock)),
      net_(watcher.ports ? *watcher.ports : netPorts_, watcher.every) {
  supervisor_.onState = [this](const State& state) {
    const QByteArray line = state.line().toUtf8() + '\n';
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    // Without the flush, a reader on a pipe would get the lines late, in blocks.
    std::fflush(stdout);
    emit stateChanged(state);
    // The status follows the server at once: gone when it stops, fetched as soon as it runs.
    net_.refreshNet();
  };
  supervisor_.onSettings = [this] { emit settingsChanged(); };
  supervisor_.onWantsSetup = [this](bool wants) { emit wantsSetupChanged(wants); };
  net_.onNet = [this] { emit netChanged(); };
  net_.onSigningIn = [this](bool s) { emit signingInChanged(s); };
  net_.onWaitingDevice = [this] { emit waitingDeviceChanged(); };
  net_.onWantsAllowWindow = [this](bool w) { emit wantsAllowWindowChanged(w); };
  net_.onAllowing = [this](bool a) { emit allowingChanged(a); };
  net_.onAllowError = [this] { emit allowErrorChanged(); };
}

void ServerController::start(std::function<void()> done) {
  net_.startWatching();
  supervisor_.start(std::move(done));
}

int ServerController::addPromptHost(bool inlinePrompt) {
  const int id = promptHosts_.add(inlinePrompt);
  if (inlinePrompt) net_.promptShown();
  emit livePromptChanged();
  return id;
}

void ServerController::removePromptHost(int id) {
  // Counted before removal, as a drop is what shows that the host was inline: 2 to 1 hides a
  // prompt, 2 to 2 doesn't. An unknown id changes and signals nothing.
  const int inlineBefore = promptHosts_.inlineCount();
  if (!promptHosts_.remove(id)) return;
  if (promptHosts_.inlineCount() < inlineBefore) net_.promptHidden();
  emit livePromptChanged();
}

void ServerController::setSetupStep(SetupStep step) {
  if (step == setupStep_) return;
  // Stored before the signal, so that slots read the new step; setting the same step again is
  // silent.
  setupStep_ = step;
  emit setupStepChanged(step);
}

void ServerController::setSettingsTab(SettingsTab tab) {
  if (tab == settingsTab_) return;
  settingsTab_ = tab;
  emit settingsTabChanged(tab);
}

}  // namespace tavernel
