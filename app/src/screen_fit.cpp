#include "screen_fit.hpp"

#include <QEvent>
#include <QScreen>
#include <QWindow>

#include "tavernel_core/window_fit.hpp"

namespace tavernel {

namespace {

// The most fits placing makes once the frame is known: a manager that frames the window after it
// came up, however late, needs one; the others leave room for a frame that changes meanwhile.
constexpr int k_framedFits = 3;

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
// it past the screen's edge. Placing ends once the window is seen framed and whole on the screen,
// or after a few fits with the frame known (a manager that keeps it past the edge, a user who drags
// it there meanwhile): a window the user moves later is left where they put it.
class Fitter : public QObject {
 public:
  Fitter(QWidget& window, QSize preferred, QSize smallest)
      : QObject(&window), window_(window), preferred_(preferred), smallest_(smallest) {
    window.installEventFilter(this);
  }

  bool eventFilter(QObject*, QEvent* event) override {
    switch (event->type()) {
      case QEvent::Show:
        fitsLeft_ = k_framedFits;
        fit(window_, preferred_, smallest_);
        break;
      case QEvent::Move:
      case QEvent::Resize:
      case QEvent::ActivationChange:
        if (fitsLeft_ > 0 && !frameOf(window_).isNull() && window_.screen()) {
          if (fitsOn(window_.frameGeometry(), window_.screen()->availableGeometry())) {
            fitsLeft_ = 0;  // placed
          } else {
            --fitsLeft_;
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
  int fitsLeft_ = 0;  // while placing: the fits it may still make with the frame known
};

}  // namespace

void keepOnScreen(QWidget& window, QSize preferred, QSize smallest) {
  fit(window, preferred, smallest);
  new Fitter(window, preferred, smallest);
}

}  // namespace tavernel
