#include "focus.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollArea>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QTimer>

namespace tavernel {

namespace {

// What tells a widget apart from its rebuilt copy: a button's text, else its accessible name.
QString textOf(const QWidget& w) {
  if (const auto* button = qobject_cast<const QAbstractButton*>(&w)) return button->text();
  return w.accessibleName();
}

bool takesTab(const QWidget& w, const QWidget& window) {
  return w.isEnabled() && w.isVisibleTo(&window) && (w.focusPolicy() & Qt::TabFocus) == Qt::TabFocus;
}

// The mark of a widget that has the keyboard's focus, in `box`. The style shows keyboard focus only
// once the keyboard moved it (Tab), not after a click; so does this.
void drawFocusRing(QWidget& w, const QRectF& box) {
  if (!w.hasFocus() || !w.window()->testAttribute(Qt::WA_KeyboardFocusChange)) return;
  QPainter p(&w);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(w.palette().color(QPalette::Highlight), 2));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(box, 4, 4);
}

// Room kept around the focused widget when a scroll area brings it into view: its focus mark and a
// little of what is next to it.
constexpr int k_revealMargin = 12;

// Each scroll area around `w`, the innermost first, shows it. False when there is none, or when `w`
// is hidden (on a page being replaced, say): it has no place to show.
bool reveal(QWidget& w) {
  if (!w.isVisible()) return false;
  bool any = false;
  for (QWidget* p = w.parentWidget(); p; p = p->parentWidget()) {
    auto* area = qobject_cast<QScrollArea*>(p);
    if (area && area->widget() && area->widget()->isAncestorOf(&w)) {
      area->ensureWidgetVisible(&w, k_revealMargin, k_revealMargin);
      any = true;
    }
  }
  return any;
}

// Shows the control that takes the focus. A window that loses the keyboard (another window, a
// popup) keeps its focused control: getting the keyboard back moves no focus, so the view stays where
// the user scrolled it meanwhile.
class FocusInView : public QObject {
 public:
  static constexpr const char* name = "tavernel-focus-in-view";

  explicit FocusInView(QApplication& app) : QObject(&app) {
    setObjectName(QLatin1String(name));
    connect(&app, &QApplication::focusChanged, this, [this](QWidget* old, QWidget* now) {
      if (old && (!now || now->window() != old->window())) park(*old);
      if (!now || regained(*now) || !reveal(*now)) return;
      // A page built with the focus put on it at once is laid out only later: shown again then.
      revealWhenLaidOut(*now);
    });
  }

 private:
  void park(QWidget& w) {
    parked_.removeIf([window = w.window()](const QPointer<QWidget>& p) { return !p || p->window() == window; });
    parked_.append(&w);
  }

  // Whether `w` is the control its window had when it lost the keyboard; its window's place is
  // forgotten either way.
  bool regained(QWidget& w) {
    bool was = false;
    parked_.removeIf([&](const QPointer<QWidget>& p) {
      was = was || p == &w;
      return !p || p->window() == w.window();
    });
    return was;
  }

  QList<QPointer<QWidget>> parked_;  // one per window that lost the keyboard
};

}  // namespace

void revealWhenLaidOut(QWidget& w) {
  static constexpr const char* name = "tavernel-reveal-when-laid-out";
  auto* pending = w.findChild<QTimer*>(QLatin1String(name), Qt::FindDirectChildrenOnly);
  if (!pending) {
    pending = new QTimer(&w);
    pending->setObjectName(QLatin1String(name));
    pending->setSingleShot(true);
    QObject::connect(pending, &QTimer::timeout, &w, [&w] {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
      reveal(w);
      // The keyboard's place comes first where both can't show.
      if (QWidget* focus = w.window()->focusWidget(); focus && focus != &w) reveal(*focus);
    });
  }
  if (!pending->isActive()) pending->start(0);
}

void followFocusIntoView() {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!app || app->findChild<QObject*>(QLatin1String(FocusInView::name), Qt::FindDirectChildrenOnly)) return;
  new FocusInView(*app);
}

QAbstractButton* focusedButton(const QWidget& window) {
  auto* button = qobject_cast<QAbstractButton*>(window.focusWidget());
  return button && button->isEnabled() && button->isVisible() ? button : nullptr;
}

bool pressFocusedButton(const QWidget& window, const QKeyEvent& event) {
  if (event.key() != Qt::Key_Return && event.key() != Qt::Key_Enter) return false;
  if ((event.modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
  QAbstractButton* button = focusedButton(window);
  if (!button) return false;
  button->click();
  return true;
}

LinkButton::LinkButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
  setFlat(true);
  setAutoDefault(false);
  setCursor(Qt::PointingHandCursor);
}

void LinkButton::paintEvent(QPaintEvent*) {
  QStylePainter p(this);
  QStyleOptionButton option;
  initStyleOption(&option);
  if (isEnabled()) option.palette.setColor(QPalette::ButtonText, palette().color(QPalette::Link));
  p.drawControl(QStyle::CE_PushButtonLabel, option);
  p.end();
  drawFocusRing(*this, QRectF(rect()).adjusted(1, 1, -1, -1));
}

void FocusRingButton::paintEvent(QPaintEvent* event) {
  QPushButton::paintEvent(event);
  drawFocusRing(*this, QRectF(rect()).adjusted(3.5, 3.5, -3.5, -3.5));
}

QWidget* firstTabStop(QWidget& window, const QWidget& within) {
  for (QWidget* w = window.nextInFocusChain(); w && w != &window; w = w->nextInFocusChain())
    if (within.isAncestorOf(w) && takesTab(*w, window)) return w;
  return nullptr;
}

KeepsFocus::KeepsFocus(QWidget& window, std::function<QWidget*()> fallback)
    : window_(window), fallback_(std::move(fallback)), had_(window.focusWidget()) {
  if (!had_) return;
  kind_ = had_->metaObject()->className();
  text_ = textOf(*had_);
}

KeepsFocus::~KeepsFocus() {
  if (!had_ && kind_.isEmpty()) return;  // nothing had the focus
  if (had_ && had_->isVisibleTo(&window_) && window_.focusWidget() == had_) return;
  QWidget* next = nullptr;
  if (!text_.isEmpty()) {
    for (QWidget* w : window_.findChildren<QWidget*>()) {
      if (w != had_ && kind_ == w->metaObject()->className() && textOf(*w) == text_ && takesTab(*w, window_)) {
        next = w;
        break;
      }
    }
  }
  if (!next && fallback_) next = fallback_();
  if (next && takesTab(*next, window_)) next->setFocus(Qt::TabFocusReason);
}

}  // namespace tavernel
