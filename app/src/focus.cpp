#include "focus.hpp"

#include <QAbstractButton>
#include <QPainter>
#include <QStyleOptionButton>
#include <QStylePainter>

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

}  // namespace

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
