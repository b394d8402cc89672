#pragma once
// The app around the server controller: the tray menu (or its fallback window) kept in step with
// the controller's state, the windows opened by id, and the menu's actions.

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "controller_tailnet.hpp"
#include "desktop_opener.hpp"
#include "open_failed_window.hpp"
#include "server_controller.hpp"
#include "tavernel_core/device_prompt.hpp"
#include "tavernel_core/xdg_autostart.hpp"
#include "tray_menu.hpp"
#include "window_parts.hpp"

namespace tavernel {

class AppShell : public QObject {
  Q_OBJECT
 public:
  // `quit` runs the quit sequence (stop the server, then leave the event loop).
  AppShell(ServerController& server, bool useTray, std::function<void()> quit);
  ~AppShell() override;

  // Opens the window "settings", "setup" or "allow": created on first use and centred, then
  // raised and activated. The settings and setup windows start afresh once they were closed. The
  // "allow" window comes up in front of the settings or setup window the user is looking at.
  QWidget& openWindow(const QString& id);
  // The watcher's request for the "allow" window: opened as above, but shown without taking the
  // keyboard from a text field being typed in (where Return would then mean Allow).
  void offerAllowWindow();
  void closeWindow(const QString& id);
  void handle(MenuAction action);
  // Opens `target` with the desktop; when the desktop's opener fails, a window says so, with the
  // path or address to open by hand.
  void openWithDesktop(const QUrl& target, OpenTarget what);
  // The window that says an opening failed; none before one did.
  OpenFailedWindow* openFailedWindow() const { return openFailed_.get(); }
  // The launch requests of MORVEL_SHOW_SETUP and MORVEL_SHOW_SETTINGS.
  void openRequested(const LaunchRequests& requests);
  // A later launch of the app: its requests, or, when it asked for nothing, the menu brought up.
  void launchedAgain(const LaunchRequests& requests);
  TrayMenu& tray() { return tray_; }
  // The folder chooser of the windows; tests put their own in its place.
  FolderPicker pick;

 private:
  void refresh();
  std::unique_ptr<QWidget> makeWindow(const QString& id);
  // The window of this id, made anew when it is missing or (but for "allow") was closed.
  QWidget& windowFor(const QString& id);
  // The settings or setup window the user is looking at: the active one, else one on screen.
  QWidget* lookingAt() const;
  void retire(std::unique_ptr<QWidget> window);

  ServerController& server_;
  std::function<void()> quit_;
  TrayMenu tray_;
  ControllerTailnet tailnet_;
  XdgAutostart loginItem_;
  std::map<QString, std::unique_ptr<QWidget>> windows_;
  std::vector<std::unique_ptr<QWidget>> retired_;
  DesktopOpener opener_;
  std::unique_ptr<OpenFailedWindow> openFailed_;  // closed settings windows whose save still runs
};

}  // namespace tavernel
