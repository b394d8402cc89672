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
  // raised and activated. The settings and setup windows start afresh once they were closed.
  QWidget& openWindow(const QString& id);
  void closeWindow(const QString& id);
  void handle(MenuAction action);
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
  void retire(std::unique_ptr<QWidget> window);

  ServerController& server_;
  std::function<void()> quit_;
  TrayMenu tray_;
  ControllerTailnet tailnet_;
  XdgAutostart loginItem_;
  std::map<QString, std::unique_ptr<QWidget>> windows_;
  std::vector<std::unique_ptr<QWidget>> retired_;  // closed settings windows whose save still runs
};

}  // namespace tavernel
