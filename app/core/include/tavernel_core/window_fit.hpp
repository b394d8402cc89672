#pragma once
// Where a window goes on the screen it opens on, and how large it is: its own size where the screen
// has room, never more than the screen's free area (with the window manager's frame around it), and
// centred on that area.

#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>

namespace tavernel {

struct WindowFit {
  QSize size;     // the window's content
  QSize minimum;  // the smallest the user can make it
  QPoint topLeft;  // of the content; the frame lies around it
  bool operator==(const WindowFit&) const = default;
};

// `preferred` is the size the window is laid out for, `smallest` the least it needs to stay usable
// (its content scrolls below that), `available` the screen's free area and `frame` the window
// manager's frame (zero without a manager, or before the manager said). All in the same units.
WindowFit fitWindow(QSize preferred, QSize smallest, QRect available, QMargins frame);

// Whether the window's frame lies on the screen's free area whole.
bool fitsOn(QRect frame, QRect available);

}  // namespace tavernel
