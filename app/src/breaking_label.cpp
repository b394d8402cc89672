/*
 * Does its own line breaking with QTextLayout in place of QLabel's. The height asked of a parent
 * layout and the painting both go through layOut with the same font and wrap mode, so the lines
 * drawn are the lines that were measured.
 */
#include "breaking_label.hpp"

#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace tavernel {

BreakingLabel::BreakingLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // Without this flag in the policy a parent layout may give the label its hint's height and not
  // ask heightForWidth.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

qreal BreakingLabel::layOut(QTextLayout& layout, qreal width) const {
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.setFont(font());
  layout.beginLayout();
  qreal y = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // Margins wider than the label would make the width negative; each line gets at least 1 pixel.
    line.setLineWidth(std::max<qreal>(1, width));
    line.setPosition(QPointF(0, y));
    y += line.height();
  }
  layout.endLayout();
  return y;
}

int BreakingLabel::heightForWidth(int width) const {
  const QMargins m = contentsMargins();
  QTextLayout layout(text());
  // Rounded up so the last line isn't cut: lines of 33.2 pixels ask for 34, plus the margins.
  return static_cast<int>(std::ceil(layOut(layout, width - m.left() - m.right()))) + m.top() + m.bottom();
}

QSize BreakingLabel::sizeHint() const {
  const QMargins m = contentsMargins();
  // One line where it is short; wrapped at about 60 characters where it is long.
  const int line = std::min(fontMetrics().horizontalAdvance(text()) + 1, 60 * fontMetrics().averageCharWidth());
  // With an average character of 7 pixels the cap is 420: a text 200 wide asks for 201, one 900
  // wide for 420 and more lines.
  const int width = line + m.left() + m.right();
  return {width, heightForWidth(width)};
}

QSize BreakingLabel::minimumSizeHint() const {
  const QMargins m = contentsMargins();
  return {4 * fontMetrics().averageCharWidth() + m.left() + m.right(), fontMetrics().height() + m.top() + m.bottom()};
}

void BreakingLabel::paintEvent(QPaintEvent*) {
  QTextLayout layout(text());
  const QRect box = contentsRect();
  layOut(layout, box.width());
  QPainter p(this);
  p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
  layout.draw(&p, box.topLeft());
}

}  // namespace tavernel
