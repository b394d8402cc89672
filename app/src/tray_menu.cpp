#include "tray_menu.hpp"

#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QPainter>
#include <QPalette>
#include <QScreen>

namespace tavernel {

QPixmap menuIcon(bool lit, qreal pixelRatio, const QColor& color) {
  constexpr qreal side = 18, inset = 2.4, line = 1.8, dot = 4.4;
  const int pixels = qRound(side * pixelRatio);
  QPixmap pixmap(pixels, pixels);
  pixmap.setDevicePixelRatio(pixelRatio);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(color, line));
  const qreal r = side / 2 - inset - line / 2;
  const QPointF centre(side / 2, side / 2);
  p.drawEllipse(centre, r, r);
  if (lit) {
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(centre, dot / 2, dot / 2);
  }
  return pixmap;
}

QString menuIconText(bool lit) {
  return lit ? QStringLiteral("Tavernel (running)") : QStringLiteral("Tavernel (stopped)");
}

MenuActions::MenuActions(QMenu& menu) : QObject(&menu), menu_(menu) {}

void MenuActions::show(const std::vector<MenuEntry>& entries) {
  while (actions_.size() < entries.size()) {
    QAction* action = menu_.addAction(QString());
    const size_t index = actions_.size();
    connect(action, &QAction::triggered, this, [this, index] { emit triggered(kinds_[index]); });
    actions_.push_back(action);
    kinds_.push_back(MenuAction::none);
  }
  for (size_t i = 0; i < actions_.size(); ++i) {
    QAction* a = actions_[i];
    if (i >= entries.size()) {
      a->setVisible(false);
      kinds_[i] = MenuAction::none;
      continue;
    }
    const MenuEntry& e = entries[i];
    a->setVisible(true);
    a->setSeparator(e.kind == MenuEntry::Kind::separator);
    // Plain texts show a lone "&" as typed too.
    a->setText(e.kind == MenuEntry::Kind::text ? menuText(e.text) : e.text);
    a->setEnabled(e.kind == MenuEntry::Kind::action && e.enabled);
    a->setShortcut(QKeySequence(e.shortcut, QKeySequence::PortableText));
    a->setShortcutVisibleInContextMenu(true);
    kinds_[i] = e.action;
  }
}

FallbackWindow::FallbackWindow() : icon_(new QLabel(this)), rows_(new QVBoxLayout(this)) {
  setWindowTitle(QStringLiteral("Tavernel"));
  rows_->setContentsMargins(18, 18, 18, 18);
  rows_->setSpacing(6);
  rows_->addWidget(icon_);
  setMinimumWidth(280);
}

void FallbackWindow::show(const std::vector<MenuEntry>& entries, const QPixmap& icon) {
  icon_->setPixmap(icon);
  for (QWidget* w : widgets_) w->deleteLater();  // buttons may be mid-click: delete on return
  widgets_.clear();
  for (const MenuEntry& e : entries) {
    QWidget* w = nullptr;
    switch (e.kind) {
      case MenuEntry::Kind::text: {
        auto* label = new QLabel(e.text, this);
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        w = label;
        break;
      }
      case MenuEntry::Kind::separator: {
        auto* rule = new QFrame(this);
        rule->setFrameShape(QFrame::HLine);
        rule->setFrameShadow(QFrame::Sunken);
        w = rule;
        break;
      }
      case MenuEntry::Kind::action: {
        QString label = e.text;
        if (!e.shortcut.isEmpty())
          label += QStringLiteral("  (") + QKeySequence(e.shortcut, QKeySequence::PortableText).toString(QKeySequence::NativeText) + QLatin1Char(')');
        auto* button = new QPushButton(label, this);
        button->setEnabled(e.enabled);
        const MenuAction action = e.action;
        connect(button, &QPushButton::clicked, this, [this, action] { emit triggered(action); });
        w = button;
        break;
      }
    }
    rows_->addWidget(w);
    widgets_.push_back(w);
  }
  adjustSize();
}

TrayMenu::TrayMenu(bool useTray) : actions_(menu_) {
  connect(&actions_, &MenuActions::triggered, this, &TrayMenu::triggered);
  if (useTray && QSystemTrayIcon::isSystemTrayAvailable()) {
    tray_ = std::make_unique<QSystemTrayIcon>();
    tray_->setContextMenu(&menu_);
    tray_->show();
  } else {
    window_ = std::make_unique<FallbackWindow>();
    connect(window_.get(), &FallbackWindow::triggered, this, &TrayMenu::triggered);
  }
}

void TrayMenu::show(const std::vector<MenuEntry>& entries, bool lit) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  const qreal ratio = screen ? screen->devicePixelRatio() : 1.0;
  const QPixmap icon = menuIcon(lit, ratio, QGuiApplication::palette().color(QPalette::WindowText));
  actions_.show(entries);
  if (tray_) {
    tray_->setIcon(QIcon(icon));
    tray_->setToolTip(menuIconText(lit));
  }
  if (window_) {
    window_->show(entries, icon);
    window_->setAccessibleDescription(menuIconText(lit));
    if (!window_->isVisible()) window_->QWidget::show();
  }
}

}  // namespace tavernel
