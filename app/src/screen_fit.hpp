#pragma once
// Windows that fit the screen they open on: their own size where the screen has room, else what
// the screen has (their content scrolls), centred, and resizable down to what they need.

#include <QSize>
#include <QWidget>

namespace tavernel {

// Sizes and centres `window` now, and again when it comes on screen and once the window manager
// has framed it (the frame takes room too). `smallest` is the least it can be made (less where the
// screen is smaller still); it can always be made larger.
void keepOnScreen(QWidget& window, QSize preferred, QSize smallest);

}  // namespace tavernel
