#pragma once
// The menu-bar side of the app: a tray icon with a menu built from the menu model, or, where no
// tray exists (GNOME without its extension, the offscreen platform, a panel that isn't up yet), a
// small "Tavernel" window that shows the same entries. Entries update in place; actions are never
// deleted, only hidden.

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QShortcut>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "tavernel_core/menu_model.hpp"
#include "tavernel_core/setup_flow.hpp"

namespace tavernel {

// The icon: a ring, with a dot in the middle when lit, 18 × 18 points at the given pixel ratio.
QPixmap menuIcon(bool lit, qreal pixelRatio, const QColor& color);
// The tray's icon: the same ring, white with a dark edge, so that it reads on dark and light
// panels alike; in the sizes tray hosts ask for.
QIcon trayIconImage(bool lit);
QString menuIconText(bool lit);

// Fills a QMenu from entries, reusing its actions. The entries' shortcuts are left out: no key
// reaches the actions of a tray's menu.
class MenuActions : public QObject {
  Q_OBJECT
 public:
  explicit MenuActions(QMenu& menu);
  void show(const std::vector<MenuEntry>& entries);

 signals:
  void triggered(tavernel::MenuAction action);

 private:
  QMenu& menu_;
  std::vector<QAction*> actions_;  // owned by the menu
  std::vector<MenuAction> kinds_;
};

// The same entries in a window: texts as labels, actions as buttons, separators as rules. Widgets
// are kept across updates (a focused button stays focused); the shortcuts shown work in it.
class FallbackWindow : public QWidget {
  Q_OBJECT
 public:
  FallbackWindow();
  void show(const std::vector<MenuEntry>& entries, const QPixmap& icon);

 signals:
  void triggered(tavernel::MenuAction action);

 private:
  QLabel* icon_;
  QVBoxLayout* rows_;
  std::vector<QWidget*> widgets_;  // in the order shown
  std::map<MenuAction, QPushButton*> buttons_;
  std::map<QString, QShortcut*> shortcuts_;  // by key sequence
  std::map<QString, MenuAction> shortcutActions_;  // the enabled entry of each key sequence
};

class TrayMenu : public QObject {
  Q_OBJECT
 public:
  // `wantTray` false forces the fallback window. Where no tray exists yet, `trayAvailable` is asked
  // again every `checkEvery` and a tray that appears (a panel started after the app) is used.
  explicit TrayMenu(bool wantTray, std::function<bool()> trayAvailable = &QSystemTrayIcon::isSystemTrayAvailable,
                    std::chrono::milliseconds checkEvery = std::chrono::seconds(2));
  ~TrayMenu() override;
  void show(const std::vector<MenuEntry>& entries, bool lit);
  // The menu on request (a second launch): the tray's menu at its icon, or the fallback window
  // shown and raised.
  void bringUp();
  bool hasTray() const { return tray_ != nullptr; }
  // Where the entries are: the tray, or the window (no tray, or the tray not wanted).
  AppPlace place() const;
  QMenu& menu() { return menu_; }
  FallbackWindow* window() { return window_.get(); }
  QSystemTrayIcon* trayIcon() { return tray_.get(); }

 signals:
  void triggered(tavernel::MenuAction action);

 private:
  void checkTray();
  void useTray();
  void useWindow();
  void fillWindow();

  QMenu menu_;
  MenuActions actions_;
  std::function<bool()> trayAvailable_;
  QTimer check_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<FallbackWindow> window_;
  std::vector<MenuEntry> entries_;
  bool lit_ = false;
  bool wantTray_;
  bool shown_ = false;  // `show` was called: the entries are known
};

}  // namespace tavernel
