#include "default_button.hpp"

#include <QAbstractButton>
#include <QEvent>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include "focus.hpp"

namespace tavernel {

namespace {

bool isReturn(const QKeyEvent& event) {
  if (event.key() != Qt::Key_Return && event.key() != Qt::Key_Enter) return false;
  return (event.modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

// Watches the key presses that reach its window: those the focused widget left (a button's Return
// that isn't its own, a field's, a check box's), and those on the window itself.
class ReturnKeys : public QObject {
 public:
  static constexpr const char* name = "tavernel-return-keys";

  static ReturnKeys& of(QWidget& window) {
    for (QObject* child : window.children())
      if (child->objectName() == QLatin1String(name))
        if (auto* keys = dynamic_cast<ReturnKeys*>(child)) return *keys;
    return *new ReturnKeys(window);
  }

  void setDefault(QPushButton& button) {
    if (default_) default_->removeEventFilter(this);
    default_ = &button;
    button.installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != &window_) {
      if (watched == default_ && event->type() == QEvent::EnabledChange) focusNowhereGoesToTheDefault();
      return false;
    }
    if (event->type() == QEvent::Show && !event->spontaneous()) cameOnScreen();
    // Sent before Qt gives a window with no focus widget the first control of its Tab order.
    if (event->type() == QEvent::WindowActivate) focusNowhereGoesToTheDefault();
    if (event->type() != QEvent::KeyPress || !isReturn(static_cast<QKeyEvent&>(*event))) return false;
    QAbstractButton* button = focusedButton(window_);
    if (!button && usable()) button = default_;
    if (!button) return default_ != nullptr;  // a default that can't be pressed now still owns the key
    button->click();
    return true;
  }

 private:
  explicit ReturnKeys(QWidget& window) : QObject(&window), window_(window) {
    setObjectName(QLatin1String(name));
    window.installEventFilter(this);
  }

  // Showing a window forgets that the keyboard moved its focus: the ring shows from the start
  // only when it is told again.
  void cameOnScreen() {
    window_.setAttribute(Qt::WA_KeyboardFocusChange);
    if (usable()) default_->setFocus(Qt::OtherFocusReason);
  }

  // A default button disabled while it held the focus (Allow while the login is written) leaves the
  // window with no focus widget. The focus goes back to it once it can be pressed again, or when the
  // window is activated meanwhile: Qt would give it to the first control of the Tab order, and
  // Return would press that.
  void focusNowhereGoesToTheDefault() {
    if (!window_.focusWidget() && usable()) default_->setFocus(Qt::OtherFocusReason);
  }

  bool usable() const { return default_ && default_->isEnabled() && default_->isVisibleTo(&window_); }

  QWidget& window_;
  QPointer<QPushButton> default_;
};

}  // namespace

void followReturnRule(QWidget& window) { ReturnKeys::of(window); }

void makeDefaultButton(FocusRingButton& button, QWidget& window) {
  // Not an automatic default: a dialog would otherwise hand the default's mark to whichever button
  // takes the focus, and take it from this one.
  button.setAutoDefault(false);
  button.setDefault(true);
  ReturnKeys::of(window).setDefault(button);
}

}  // namespace tavernel
