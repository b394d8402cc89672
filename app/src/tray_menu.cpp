#include "tray_menu.hpp"

#include <QCursor>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QPainter>
#include <QPalette>
#include <QScreen>

#include <utility>

#include "default_button.hpp"

namespace tavernel {

namespace {

// The ring (and dot) in `color`, each stroke widened by `edge` points on both sides.
void drawRing(QPainter& p, bool lit, const QColor& color, qreal edge) {
  constexpr qreal side = 18, inset = 2.4, line = 1.8, dot = 4.4;
  p.setPen(QPen(color, line + 2 * edge));
  p.setBrush(Qt::NoBrush);
  const qreal r = side / 2 - inset - line / 2;
  const QPointF centre(side / 2, side / 2);
  p.drawEllipse(centre, r, r);
  if (lit) {
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(centre, dot / 2 + edge, dot / 2 + edge);
  }
}

QPixmap canvas(qreal pixelRatio) {
  const int pixels = qRound(18 * pixelRatio);
  QPixmap pixmap(pixels, pixels);
  pixmap.setDevicePixelRatio(pixelRatio);
  pixmap.fill(Qt::transparent);
  return pixmap;
}

}  // namespace

QPixmap menuIcon(bool lit, qreal pixelRatio, const QColor& color) {
  QPixmap pixmap = canvas(pixelRatio);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  drawRing(p, lit, color, 0);
  return pixmap;
}

QIcon trayIconImage(bool lit) {
  QIcon icon;
  for (const int pixels : {16, 18, 22, 24, 32, 36, 48, 64}) {
    QPixmap pixmap = canvas(pixels / 18.0);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    drawRing(p, lit, QColor(0x1c, 0x1c, 0x1e, 230), 0.9);
    drawRing(p, lit, QColor(0xfa, 0xfa, 0xfa), 0);
    p.end();
    pixmap.setDevicePixelRatio(1);
    icon.addPixmap(pixmap);
  }
  return icon;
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
    // No key sequence: a tray's menu is a popup of no window, so Qt hands an action's keys to it
    // neither while it is open nor while it is closed, and a key shown there would never work.
    kinds_[i] = e.action;
  }
}

FallbackWindow::FallbackWindow() : icon_(new QLabel(this)), rows_(new QVBoxLayout(this)) {
  setWindowTitle(QStringLiteral("Tavernel"));
  rows_->setContentsMargins(18, 18, 18, 18);
  rows_->setSpacing(6);
  rows_->addWidget(icon_);
  setMinimumWidth(280);
  // Return presses the focused button, as Space does; Escape closes it, as in a dialog; the app goes on.
  followReturnRule(*this);
  connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this, &QWidget::close);
}

void FallbackWindow::show(const std::vector<MenuEntry>& entries, const QPixmap& icon) {
  icon_->setPixmap(icon);
  // Reuse what is there: buttons by their action, labels and rules in their order.
  std::vector<QLabel*> labels;
  std::vector<QFrame*> rules;
  for (QWidget* w : widgets_) {
    if (auto* l = qobject_cast<QLabel*>(w)) labels.push_back(l);
    else if (auto* f = qobject_cast<QFrame*>(w); f && !qobject_cast<QPushButton*>(w)) rules.push_back(f);
  }
  std::map<MenuAction, QPushButton*> buttons;
  std::vector<QWidget*> shown;
  shortcutActions_.clear();
  size_t nextLabel = 0, nextRule = 0;
  for (const MenuEntry& e : entries) {
    QWidget* w = nullptr;
    switch (e.kind) {
      case MenuEntry::Kind::text: {
        QLabel* label = nextLabel < labels.size() ? labels[nextLabel++] : nullptr;
        if (!label) {
          label = new QLabel(this);
          label->setTextFormat(Qt::PlainText);
          label->setWordWrap(true);
        }
        label->setText(e.text);
        w = label;
        break;
      }
      case MenuEntry::Kind::separator: {
        QFrame* rule = nextRule < rules.size() ? rules[nextRule++] : nullptr;
        if (!rule) {
          rule = new QFrame(this);
          rule->setFrameShape(QFrame::HLine);
          rule->setFrameShadow(QFrame::Sunken);
        }
        w = rule;
        break;
      }
      case MenuEntry::Kind::action: {
        QString label = e.text;
        if (!e.shortcut.isEmpty()) {
          label += QStringLiteral("  (") +
                   QKeySequence(e.shortcut, QKeySequence::PortableText).toString(QKeySequence::NativeText) +
                   QLatin1Char(')');
          if (e.enabled) shortcutActions_[e.shortcut] = e.action;
          if (!shortcuts_.contains(e.shortcut)) {
            auto* key = new QShortcut(QKeySequence(e.shortcut, QKeySequence::PortableText), this);
            connect(key, &QShortcut::activated, this, [this, sequence = e.shortcut] {
              if (const auto it = shortcutActions_.find(sequence); it != shortcutActions_.end()) emit triggered(it->second);
            });
            shortcuts_[e.shortcut] = key;
          }
        }
        QPushButton*& button = buttons_[e.action];
        if (!button) {
          button = new QPushButton(this);
          connect(button, &QPushButton::clicked, this, [this, action = e.action] { emit triggered(action); });
        }
        button->setText(label);
        button->setEnabled(e.enabled);
        buttons[e.action] = button;
        w = button;
        break;
      }
    }
    shown.push_back(w);
  }
  // What no entry took any more goes; buttons may be mid-click: deleted on return.
  const auto drop = [this](QWidget* w) {
    rows_->removeWidget(w);
    w->hide();
    w->deleteLater();
  };
  for (size_t i = nextLabel; i < labels.size(); ++i) drop(labels[i]);
  for (size_t i = nextRule; i < rules.size(); ++i) drop(rules[i]);
  for (const auto& [action, button] : buttons_)
    if (!buttons.contains(action)) drop(button);
  buttons_ = std::move(buttons);
  // Placed in order; moving a widget in the layout keeps its focus.
  for (size_t i = 0; i < shown.size(); ++i) {
    if (rows_->indexOf(shown[i]) != static_cast<int>(i) + 1) {
      rows_->removeWidget(shown[i]);
      rows_->insertWidget(static_cast<int>(i) + 1, shown[i]);
    }
    shown[i]->show();
  }
  widgets_ = std::move(shown);
  adjustSize();
}

TrayMenu::TrayMenu(bool wantTray, std::function<bool()> trayAvailable, std::chrono::milliseconds checkEvery)
    : actions_(menu_), trayAvailable_(std::move(trayAvailable)), wantTray_(wantTray) {
  connect(&actions_, &MenuActions::triggered, this, &TrayMenu::triggered);
  if (wantTray && trayAvailable_()) {
    useTray();
  } else {
    useWindow();
  }
  if (wantTray) {
    // Panels come and go (one often starts after the app at login): follow them.
    check_.setInterval(checkEvery);
    connect(&check_, &QTimer::timeout, this, &TrayMenu::checkTray);
    check_.start();
  }
}

TrayMenu::~TrayMenu() = default;

AppPlace TrayMenu::place() const {
  if (tray_) return AppPlace::tray;
  return wantTray_ ? AppPlace::noTray : AppPlace::trayTurnedOff;
}

void TrayMenu::checkTray() {
  const bool available = trayAvailable_();
  if (available && !tray_) {
    useTray();
  } else if (!available && tray_) {
    useWindow();
  }
}

void TrayMenu::useTray() {
  // The icon goes in before the tray shows it: a tray icon shown without one only warns.
  tray_ = std::make_unique<QSystemTrayIcon>(trayIconImage(lit_));
  tray_->setToolTip(menuIconText(lit_));
  tray_->setContextMenu(&menu_);
  // Most Linux panels open an icon's menu on a left click too.
  connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) menu_.popup(QCursor::pos());
  });
  tray_->show();
  if (window_) window_->hide();
}

void TrayMenu::useWindow() {
  tray_.reset();
  if (!window_) {
    window_ = std::make_unique<FallbackWindow>();
    connect(window_.get(), &FallbackWindow::triggered, this, &TrayMenu::triggered);
  }
  if (shown_) {
    fillWindow();
    // Back from a tray that went away: shown, but it doesn't take the focus from what the user does.
    window_->setAttribute(Qt::WA_ShowWithoutActivating);
    window_->QWidget::show();
    window_->setAttribute(Qt::WA_ShowWithoutActivating, false);
  }
}

void TrayMenu::show(const std::vector<MenuEntry>& entries, bool lit) {
  const bool first = !std::exchange(shown_, true);
  entries_ = entries;
  lit_ = lit;
  actions_.show(entries);
  if (tray_) {
    tray_->setIcon(trayIconImage(lit));
    tray_->setToolTip(menuIconText(lit));
  }
  if (window_) {
    fillWindow();
    // Shown once, at start; a closed window comes back only when asked (a second launch).
    if (first && !tray_) window_->QWidget::show();
  }
}

void TrayMenu::fillWindow() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  const qreal ratio = screen ? screen->devicePixelRatio() : 1.0;
  window_->show(entries_, menuIcon(lit_, ratio, QGuiApplication::palette().color(QPalette::WindowText)));
  window_->setAccessibleDescription(menuIconText(lit_));
}

void TrayMenu::bringUp() {
  if (tray_) {
    const QRect icon = tray_->geometry();
    menu_.popup(icon.isValid() ? icon.bottomLeft() : QCursor::pos());
    return;
  }
  if (!window_) useWindow();
  window_->QWidget::show();
  window_->raise();
  window_->activateWindow();
}

}  // namespace tavernel
