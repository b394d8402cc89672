/*
 * Shrinks a window so that it fits the available area together with its frame, and centres it
 * there.
 */
#include "tavernel_core/window_fit.hpp"

#include <algorithm>

namespace tavernel {

WindowFit fitWindow(QSize preferred, QSize smallest, QRect available, QMargins frame) {
  // At least 1 pixel remains, even if the frame is larger than the area.
  const QSize room(std::max(1, available.width() - frame.left() - frame.right()),
                   std::max(1, available.height() - frame.top() - frame.bottom()));
  WindowFit fit;
  fit.size = preferred.boundedTo(room);
  fit.minimum = smallest.boundedTo(room);
  const QSize outer = fit.size.grownBy(frame);
  const QPoint frameAt(available.left() + (available.width() - outer.width()) / 2,
                       available.top() + (available.height() - outer.height()) / 2);
  // The centred rectangle includes the frame; topLeft is the corner of the content inside it.
  fit.topLeft = frameAt + QPoint(frame.left(), frame.top());
  return fit;
}

bool fitsOn(QRect frame, QRect available) { return available.contains(frame); }

}  // namespace tavernel
