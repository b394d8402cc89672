#pragma once
// The menu-bar side of the app: a tray icon with a menu built from the menu model, or, where no
// tray exists (GNOME without its extension, the offscreen platform), a small "Tavernel" window that
// shows the same entries. Entries update in place; actions are never deleted, only hidden.

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>
#include <vector>

#include "tavernel_core/menu_model.hpp"

namespace tavernel {

// The icon: a ring, with a dot in the middle when lit, 18 × 18 points at the given pixel ratio.
QPixmap menuIcon(bool lit, qreal pixelRatio, const QColor& color);
QString menuIconText(bool lit);

// Fills a QMenu from entries, reusing its actions.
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

// The same entries in a window: texts as labels, actions as buttons, separators as rules.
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
  std::vector<QWidget*> widgets_;
};

class TrayMenu : public QObject {
  Q_OBJECT
 public:
  // `useTray` false forces the fallback window.
  explicit TrayMenu(bool useTray);
  void show(const std::vector<MenuEntry>& entries, bool lit);
  bool hasTray() const { return tray_ != nullptr; }
  QMenu& menu() { return menu_; }
  FallbackWindow* window() { return window_.get(); }

 signals:
  void triggered(tavernel::MenuAction action);

 private:
  QMenu menu_;
  MenuActions actions_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<FallbackWindow> window_;
};

}  // namespace tavernel
