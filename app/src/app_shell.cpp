#include "app_shell.hpp"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

#include "show_log.hpp"

namespace tavernel {

namespace {

QString titleOf(const QString& id) {
  if (id == QLatin1String("settings")) return QStringLiteral("Tavernel Settings");
  if (id == QLatin1String("setup")) return QStringLiteral("Welcome to Tavernel");
  return QStringLiteral("Allow a Device");
}

std::unique_ptr<QWidget> makeWindow(const QString& id) {
  auto window = std::make_unique<QWidget>();
  window->setWindowTitle(titleOf(id));
  auto* layout = new QVBoxLayout(window.get());
  layout->setContentsMargins(18, 18, 18, 18);
  // The settings window and the setup wizard take these places; "allow" shows the waiting device.
  auto* text = new QLabel(id == QLatin1String("allow") ? noDevicesWaiting : QStringLiteral("Coming soon."), window.get());
  text->setTextFormat(Qt::PlainText);
  text->setMinimumHeight(60);
  layout->addWidget(text);
  if (id == QLatin1String("allow")) window->setFixedWidth(460);
  window->adjustSize();
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    window->move(screen->availableGeometry().center() - window->rect().center());
  return window;
}

}  // namespace

AppShell::AppShell(ServerController& server, bool useTray, std::function<void()> quit)
    : server_(server), quit_(std::move(quit)), tray_(useTray) {
  connect(&tray_, &TrayMenu::triggered, this, &AppShell::handle);
  connect(&server_, &ServerController::stateChanged, this, &AppShell::refresh);
  refresh();
}

AppShell::~AppShell() = default;

void AppShell::refresh() {
  tray_.show(menuEntries({server_.state(), {}, {}}), server_.state().kind == State::Kind::running);
}

QWidget& AppShell::openWindow(const QString& id) {
  std::unique_ptr<QWidget>& window = windows_[id];
  if (!window) window = makeWindow(id);
  window->show();
  window->raise();
  window->activateWindow();
  return *window;
}

void AppShell::openRequested(const LaunchRequests& requests) {
  if (requests.setup) {
    setupStep = requests.setup;
    openWindow(QStringLiteral("setup"));
  }
  if (requests.settings) {
    settingsTab = requests.settings;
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
      setupStep = SetupStep::phone;
      openWindow(QStringLiteral("setup"));
      break;
    case MenuAction::setUpTailnet:
      setupStep = SetupStep::tailscale;
      openWindow(QStringLiteral("setup"));
      break;
    case MenuAction::setUpTavernel:
      setupStep = SetupStep::welcome;
      openWindow(QStringLiteral("setup"));
      break;
    case MenuAction::settings: openWindow(QStringLiteral("settings")); break;
    case MenuAction::showLog: showLog(server_.paths().logFile()); break;
    case MenuAction::restartServer: server_.restart(); break;
    case MenuAction::quit: quit_(); break;
  }
}

}  // namespace tavernel
