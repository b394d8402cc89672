#include "screen_fit.hpp"

#include <QEvent>
#include <QScreen>
#include <QWindow>

#include "tavernel_core/window_fit.hpp"

namespace tavernel {

namespace {

QMargins frameOf(const QWidget& window) {
  const QWindow* handle = window.windowHandle();
  return handle ? handle->frameMargins() : QMargins();
}

void fit(QWidget& window, QSize preferred, QSize smallest) {
  const QScreen* screen = window.screen();
  if (!screen) return;
  const QRect available = screen->availableGeometry();
  const WindowFit f = fitWindow(preferred, smallest, available, frameOf(window));
  window.setMinimumSize(f.minimum);
  window.setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  window.setGeometry(QRect(f.topLeft, f.size));
}

// Fits the window again while it is being placed: when it is shown, and when the window manager's
// frame (known only once the manager has taken the window, however late that news arrives) pushes
// it past the screen's edge. Placing ends once the window is seen framed and whole on the screen:
// a window the user moves later is left where they put it.
class Fitter : public QObject {
 public:
  Fitter(QWidget& window, QSize preferred, QSize smallest)
      : QObject(&window), window_(window), preferred_(preferred), smallest_(smallest) {
    window.installEventFilter(this);
  }

  bool eventFilter(QObject*, QEvent* event) override {
    switch (event->type()) {
      case QEvent::Show:
        placing_ = true;
        fit(window_, preferred_, smallest_);
        break;
      case QEvent::Move:
      case QEvent::Resize:
      case QEvent::ActivationChange:
        if (placing_ && !frameOf(window_).isNull() && window_.screen()) {
          if (fitsOn(window_.frameGeometry(), window_.screen()->availableGeometry())) {
            placing_ = false;
          } else {
            fit(window_, preferred_, smallest_);
          }
        }
        break;
      default: break;
    }
    return false;
  }

 private:
  QWidget& window_;
  QSize preferred_;
  QSize smallest_;
  bool placing_ = false;
};

}  // namespace

void keepOnScreen(QWidget& window, QSize preferred, QSize smallest) {
  fit(window, preferred, smallest);
  new Fitter(window, preferred, smallest);
}

}  // namespace tavernel
