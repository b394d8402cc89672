#include "app_shell.hpp"

#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include "device_request.hpp"
#include "settings_window.hpp"
#include "setup_window.hpp"
#include "show_log.hpp"

namespace tavernel {

namespace {

QString titleOf(const QString& id) {
  if (id == QLatin1String("settings")) return QStringLiteral("Tavernel Settings");
  if (id == QLatin1String("setup")) return QStringLiteral("Welcome to Tavernel");
  return QStringLiteral("Allow a Device");
}

// Escape closes the window, as in a dialog.
void closesOnEscape(QWidget& window) {
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), &window);
  QObject::connect(escape, &QShortcut::activated, &window, &QWidget::close);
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
    parts.open = [this](const QUrl& target, OpenTarget what) { openWithDesktop(target, what); };
    // Not closed by Escape: that would throw unsaved edits away.
    window = std::make_unique<SettingsWindow>(server_, tailnet_, std::move(parts));
  } else if (id == QLatin1String("allow")) {
    window = std::make_unique<AllowDeviceView>(server_);
    closesOnEscape(*window);
  } else {
    SetupWindowParts parts;
    parts.pick = pick;
    parts.loginItem = &loginItem_;
    parts.program = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
    parts.openURL = [this](const QUrl& url) { openWithDesktop(url, OpenTarget::tavernel); };
    parts.appPlace = [this] { return tray_.place(); };
    window = std::make_unique<SetupWindow>(server_, tailnet_, std::move(parts));
  }
  window->setWindowTitle(titleOf(id));
  // The settings and setup windows size and place themselves on the screen (they scroll where it
  // is small); the "allow" window is as large as its content.
  if (id == QLatin1String("allow")) {
    window->adjustSize();
    if (const QScreen* screen = QGuiApplication::primaryScreen())
      window->move(screen->availableGeometry().center() - window->rect().center());
  }
  return window;
}

AppShell::AppShell(ServerController& server, bool useTray, std::function<void()> quit)
    : server_(server),
      quit_(std::move(quit)),
      tray_(useTray),
      tailnet_(server),
      loginItem_(server.paths().configHome(), server.paths().home()) {
  pick = dialogPicker(server.paths().home());
  connect(&tray_, &TrayMenu::triggered, this, &AppShell::handle);
  // A server without config.toml asks for the setup window.
  connect(&server_, &ServerController::wantsSetupChanged, this, [this](bool wants) {
    if (!wants) return;
    server_.setWantsSetup(false);
    openWindow(QStringLiteral("setup"));
  });
  connect(&server_, &ServerController::stateChanged, this, &AppShell::refresh);
  connect(&server_, &ServerController::netChanged, this, &AppShell::refresh);
  connect(&server_, &ServerController::waitingDeviceChanged, this, &AppShell::refresh);
  // The watcher asks for the "allow" window by raising the flag; only a change to true counts.
  connect(&server_, &ServerController::wantsAllowWindowChanged, this, [this](bool wants) {
    if (!wants) return;
    server_.setWantsAllowWindow(false);
    offerAllowWindow();
  });
  refresh();
}

AppShell::~AppShell() = default;

void AppShell::refresh() {
  tray_.show(menuEntries({server_.state(), server_.waitingDevice(), server_.net()}),
             server_.state().kind == State::Kind::running);
}

QWidget& AppShell::windowFor(const QString& id) {
  std::unique_ptr<QWidget>& window = windows_[id];
  const bool fresh = id != QLatin1String("allow");  // a closed window's content is discarded
  if (!window || (fresh && !window->isVisible())) {
    if (window) retire(std::move(window));
    window = makeWindow(id);
  }
  if (id == QLatin1String("allow")) {
    // In front of the window the user is looking at: the window manager keeps a dialog above the
    // window it is transient for, so the request never opens, or goes, behind the settings window.
    QWidget* over = lookingAt();
    window->winId();
    QWindow* const parent = over ? over->windowHandle() : nullptr;
    if (window->windowHandle()->transientParent() != parent) {
      // X11 learns of the parent (WM_TRANSIENT_FOR) only when the window is mapped: one on screen
      // for another window is taken down here, and the caller's show brings it up for this one.
      if (window->isVisible()) window->hide();
      window->windowHandle()->setTransientParent(parent);
    }
  }
  return *window;
}

QWidget* AppShell::lookingAt() const {
  QWidget* shown = nullptr;
  for (const char* id : {"settings", "setup"}) {
    const auto it = windows_.find(QLatin1String(id));
    if (it == windows_.end() || !it->second || !it->second->isVisible()) continue;
    if (it->second.get() == QApplication::activeWindow()) return it->second.get();
    if (!shown) shown = it->second.get();
  }
  return shown;
}

QWidget& AppShell::openWindow(const QString& id) {
  QWidget& window = windowFor(id);
  window.show();
  window.raise();
  window.activateWindow();
  return window;
}

void AppShell::offerAllowWindow() {
  QWidget* field = QApplication::focusWidget();
  const bool typing = qobject_cast<QLineEdit*>(field) || qobject_cast<QPlainTextEdit*>(field) ||
                      qobject_cast<QTextEdit*>(field) || qobject_cast<QAbstractSpinBox*>(field);
  if (!typing) {
    openWindow(QStringLiteral("allow"));
    return;
  }
  QWidget& window = windowFor(QStringLiteral("allow"));
  window.setAttribute(Qt::WA_ShowWithoutActivating);
  window.show();
  window.raise();
  window.setAttribute(Qt::WA_ShowWithoutActivating, false);
  // A platform or window manager that activates it all the same (Qt's offscreen platform activates
  // every window it shows) gives the keyboard straight back to the field. Only the first change of
  // the active window within a second counts: a later one is the user's own click.
  auto handBack = std::make_shared<QMetaObject::Connection>();
  *handBack = connect(qApp, &QGuiApplication::focusWindowChanged, this,
                      [handBack, field = QPointer<QWidget>(field), allow = QPointer<QWidget>(&window)](QWindow* now) {
                        QObject::disconnect(*handBack);
                        if (!field || !allow || now != allow->windowHandle()) return;
                        field->window()->activateWindow();
                        field->setFocus(Qt::ActiveWindowFocusReason);
                      });
  QTimer::singleShot(std::chrono::seconds(1), this, [handBack] { QObject::disconnect(*handBack); });
}

void AppShell::retire(std::unique_ptr<QWidget> window) {
  // A settings window closed during a save keeps its draft until the save (and its restart) ends:
  // its `settings set` is never cut off.
  auto* settings = dynamic_cast<SettingsWindow*>(window.get());
  if (!settings || !settings->model().draft.saving()) return;
  QWidget* raw = window.get();
  retired_.push_back(std::move(window));
  connect(&settings->model(), &DraftModel::changed, this, [this, settings, raw] {
    if (settings->model().draft.saving()) return;
    // Not from inside the draft's own callback: later.
    QMetaObject::invokeMethod(this, [this, raw] {
      std::erase_if(retired_, [raw](const std::unique_ptr<QWidget>& w) { return w.get() == raw; });
    }, Qt::QueuedConnection);
  });
}

void AppShell::openWithDesktop(const QUrl& target, OpenTarget what) {
  opener_.open(target, [this, target, what](const QString& reason) {
    if (!openFailed_) openFailed_ = std::make_unique<OpenFailedWindow>();
    openFailed_->show(openFailedNotice(what, reason),
                      target.isLocalFile() ? target.toLocalFile() : target.toString(QUrl::FullyEncoded));
  });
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

void AppShell::launchedAgain(const LaunchRequests& requests) {
  if (requests == LaunchRequests{}) return tray_.bringUp();
  openRequested(requests);
}

void AppShell::handle(MenuAction action) {
  switch (action) {
    case MenuAction::none: break;
    case MenuAction::allowDevice: openWindow(QStringLiteral("allow")); break;
    case MenuAction::openTavernel:
      if (const auto url = server_.localURL()) openWithDesktop(*url, OpenTarget::tavernel);
      break;
    case MenuAction::copyPhone:
      if (const auto phone = server_.net() ? server_.net()->phoneURL() : std::nullopt)
        QGuiApplication::clipboard()->setText(phone->toString());
      break;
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
    case MenuAction::showLog:
      showLog(server_.paths().logFile(), [this](const QUrl& target, OpenTarget what) { openWithDesktop(target, what); });
      break;
    case MenuAction::restartServer: server_.restart(); break;
    case MenuAction::quit: quit_(); break;
  }
}

}  // namespace tavernel
