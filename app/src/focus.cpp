#include "focus.hpp"

#include <QAbstractButton>
#include <QApplication>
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

// The window's property that counts the KeepsFocus guards on it: while one lives, a focus that
// moves inside the window brings nothing into view.
constexpr const char* k_keepsFocus = "tavernel-keeps-focus";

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
// the user scrolled it meanwhile; also when that control was built anew meanwhile (a status that
// came, a server restart), its copy of the same kind and text holding the focus.
class FocusInView : public QObject {
 public:
  static constexpr const char* name = "tavernel-focus-in-view";

  explicit FocusInView(QApplication& app) : QObject(&app) {
    setObjectName(QLatin1String(name));
    connect(&app, &QApplication::focusChanged, this, [this](QWidget* old, QWidget* now) {
      if (old && (!now || now->window() != old->window())) park(*old);
      if (!now || regained(*now) || now->window()->property(k_keepsFocus).toInt() > 0 || !reveal(*now)) return;
      // A page built with the focus put on it at once is laid out only later: shown again then.
      revealWhenLaidOut(*now);
    });
  }

 private:
  // The control a window had when it lost the keyboard.
  struct Parked {
    QPointer<QWidget> window;
    QPointer<QWidget> widget;
    QByteArray kind;
    QString text;
  };

  void park(QWidget& w) {
    forget(w.window());
    parked_.append({w.window(), &w, w.metaObject()->className(), textOf(w)});
  }

  // Whether `w` is the control its window had when it lost the keyboard, or its rebuilt copy (that
  // one gone or hidden with its page, this one of the same kind and text); its window's place is
  // forgotten either way.
  bool regained(QWidget& w) {
    bool was = false;
    for (const auto& p : parked_) {
      if (p.window != w.window()) continue;
      const bool replaced = !p.widget || !p.widget->isVisibleTo(p.window);
      was = p.widget == &w ||
            (replaced && !p.text.isEmpty() && p.kind == w.metaObject()->className() && p.text == textOf(w));
    }
    forget(w.window());
    return was;
  }

  void forget(const QWidget* window) {
    parked_.removeIf([window](const Parked& p) { return !p.window || p.window == window; });
  }

  QList<Parked> parked_;  // one per window that lost the keyboard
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
  window_.setProperty(k_keepsFocus, window_.property(k_keepsFocus).toInt() + 1);
  if (!had_) return;
  kind_ = had_->metaObject()->className();
  text_ = textOf(*had_);
}

void KeepsFocus::placeOn(QWidget* w, bool newPlace) {
  placed_ = w;
  newPlace_ = newPlace;
}

bool KeepsFocus::sameAsBefore(const QWidget& w) const {
  return &w == had_ || (!text_.isEmpty() && kind_ == w.metaObject()->className() && textOf(w) == text_);
}

QWidget* KeepsFocus::next() const {
  if (placed_) return placed_;
  if (!had_ && kind_.isEmpty()) return nullptr;  // nothing had the focus
  if (had_ && had_->isVisibleTo(&window_) && window_.focusWidget() == had_) return nullptr;
  if (!text_.isEmpty()) {
    for (QWidget* w : window_.findChildren<QWidget*>())
      if (w != had_ && sameAsBefore(*w) && takesTab(*w, window_)) return w;
  }
  return fallback_ ? fallback_() : nullptr;
}

KeepsFocus::~KeepsFocus() {
  QWidget* const to = next();
  const bool moves = to && (newPlace_ || !sameAsBefore(*to));
  // A focus that moved to another control shows it; one put back on its rebuilt copy leaves the view.
  const auto release = [this] { window_.setProperty(k_keepsFocus, window_.property(k_keepsFocus).toInt() - 1); };
  if (moves) release();
  if (to && to != window_.focusWidget() && takesTab(*to, window_))
    to->setFocus(placed_ ? Qt::OtherFocusReason : Qt::TabFocusReason);
  else if (moves && to && to->hasFocus() && reveal(*to))
    revealWhenLaidOut(*to);
  if (!moves) release();
}

}  // namespace tavernel
