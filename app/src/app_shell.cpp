#include "app_shell.hpp"

#include <QClipboard>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

#include "settings_window.hpp"
#include "show_log.hpp"

namespace tavernel {

namespace {

QString titleOf(const QString& id) {
  if (id == QLatin1String("settings")) return QStringLiteral("Tavernel Settings");
  if (id == QLatin1String("setup")) return QStringLiteral("Welcome to Tavernel");
  return QStringLiteral("Allow a Device");
}

std::unique_ptr<QWidget> placeholderWindow(const QString& id) {
  auto window = std::make_unique<QWidget>();
  window->setWindowTitle(titleOf(id));
  auto* layout = new QVBoxLayout(window.get());
  layout->setContentsMargins(18, 18, 18, 18);
  // "allow" shows the waiting device.
  auto* text = new QLabel(noDevicesWaiting, window.get());
  text->setTextFormat(Qt::PlainText);
  text->setMinimumHeight(60);
  layout->addWidget(text);
  window->setFixedWidth(460);
  return window;
}

}  // namespace

std::unique_ptr<QWidget> AppShell::makeWindow(const QString& id) {
  std::unique_ptr<QWidget> window;
  if (id == QLatin1String("settings")) {
    SettingsWindowParts parts;
    parts.pick = pick;
    parts.confirmSignOut = &PhoneTab::askSignOut;
    parts.openWindow = [this](const QString& other) { openWindow(other); };
    parts.loginItem = &loginItem_;
    parts.program = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
    window = std::make_unique<SettingsWindow>(server_, tailnet_, std::move(parts));
  } else {
    window = placeholderWindow(id);
  }
  window->setWindowTitle(titleOf(id));
  window->adjustSize();
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    window->move(screen->availableGeometry().center() - window->rect().center());
  return window;
}

AppShell::AppShell(ServerController& server, bool useTray, std::function<void()> quit)
    : server_(server),
      quit_(std::move(quit)),
      tray_(useTray),
      tailnet_(server),
      loginItem_(server.paths().configHome(), server.paths().home()) {
  pick = dialogPicker(nullptr, server.paths().home());
  connect(&tray_, &TrayMenu::triggered, this, &AppShell::handle);
  // A server without config.toml asks for the setup window.
  connect(&server_, &ServerController::wantsSetupChanged, this, [this](bool wants) {
    if (!wants) return;
    server_.setWantsSetup(false);
    openWindow(QStringLiteral("setup"));
  });
  connect(&server_, &ServerController::stateChanged, this, &AppShell::refresh);
  refresh();
}

AppShell::~AppShell() = default;

void AppShell::refresh() {
  tray_.show(menuEntries({server_.state(), {}, {}}), server_.state().kind == State::Kind::running);
}

QWidget& AppShell::openWindow(const QString& id) {
  std::unique_ptr<QWidget>& window = windows_[id];
  const bool fresh = id != QLatin1String("allow");  // a closed window's content is discarded
  if (!window || (fresh && !window->isVisible())) window = makeWindow(id);
  window->show();
  window->raise();
  window->activateWindow();
  return *window;
}

void AppShell::closeWindow(const QString& id) {
  if (const auto it = windows_.find(id); it != windows_.end() && it->second) it->second->close();
}

void AppShell::openRequested(const LaunchRequests& requests) {
  if (requests.setup) {
    server_.setSetupStep(*requests.setup);
    openWindow(QStringLiteral("setup"));
  }
  if (requests.settings) {
    server_.setSettingsTab(*requests.settings);
    openWindow(QStringLiteral("settings"));
  }
}

void AppShell::handle(MenuAction action) {
  switch (action) {
    case MenuAction::none: break;
    case MenuAction::allowDevice: openWindow(QStringLiteral("allow")); break;
    case MenuAction::openTavernel:
      if (const auto url = server_.localURL()) QDesktopServices::openUrl(*url);
      break;
    case MenuAction::copyPhone: break;  // offered only with a tailnet status, which this menu doesn't have yet
    case MenuAction::setUpPhone:
      server_.setSetupStep(SetupStep::phone);
      openWindow(QStringLiteral("setup"));
      break;
    case MenuAction::setUpTailnet:
      server_.setSetupStep(SetupStep::tailscale);
      openWindow(QStringLiteral("setup"));
      break;
    case MenuAction::setUpTavernel:
      server_.setSetupStep(SetupStep::welcome);
      openWindow(QStringLiteral("setup"));
      break;
    case MenuAction::settings: openWindow(QStringLiteral("settings")); break;
    case MenuAction::showLog: showLog(server_.paths().logFile()); break;
    case MenuAction::restartServer: server_.restart(); break;
    case MenuAction::quit: quit_(); break;
  }
}

}  // namespace tavernel
