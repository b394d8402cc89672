#pragma once
// Where the keyboard is, kept visible: a link-styled button and a default button that draw a focus
// mark of their own (a flat button's frame isn't drawn, a default button's looks focused already),
// and a guard that keeps the focus on its widget while part of a window is built anew.

#include <QByteArray>
#include <QPointer>
#include <QPushButton>
#include <QString>

#include <functional>

class QAbstractButton;

namespace tavernel {

// A button drawn as a link: its text in the link colour, no frame; a rounded mark in the highlight
// colour while it has the keyboard's focus.
class LinkButton : public QPushButton {
 public:
  explicit LinkButton(const QString& text, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A push button that draws a ring in the highlight colour inside its frame while the keyboard has
// it: a default button's frame looks the same with the focus as without.
class FocusRingButton : public QPushButton {
 public:
  using QPushButton::QPushButton;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// Keeps the keyboard's place in view: whenever the focus moves to a widget inside a scroll area (by
// Tab, Shift+Tab, a mnemonic or the program, or with a window that comes on screen), every scroll
// area around it shows it at once. A window that gets the keyboard back leaves its view where it
// was, also when its focused control was built anew meanwhile (its copy of the same kind and text has
// the focus). One watcher per application, made by the first window that asks for it.
void followFocusIntoView();

// Every scroll area around `w` shows it, with a little room around it, once the layouts pending now
// have run (a page just built, a view that changed size); then the focused control of its window,
// which comes first where both can't show. Asked again meanwhile, it shows them once.
void revealWhenLaidOut(QWidget& w);

// The focused button of `window` that Return acts on: a push button, a link, a check box, enabled
// and visible; none when the focus is elsewhere (a field, a list, nothing).
QAbstractButton* focusedButton(const QWidget& window);

// The first widget inside `within` that Tab stops at in `window`, in Tab order; none without one.
QWidget* firstTabStop(QWidget& window, const QWidget& within);

// Keeps the keyboard's place while part of `window` is built anew. It notes the focused widget by
// its kind and text; when the guard ends and that widget was rebuilt (hidden, or the focus moved
// off it), the visible widget of the same kind and text takes the focus, else the widget `fallback`
// answers (when it answers one), or the one `placeOn` named. Meanwhile no focus move in the window
// scrolls anything: the view stays where the user left it, and at the end only a focus that came to
// another control than before (or to a new place) is brought into view.
class KeepsFocus {
 public:
  explicit KeepsFocus(QWidget& window, std::function<QWidget*()> fallback = {});
  ~KeepsFocus();
  KeepsFocus(const KeepsFocus&) = delete;
  KeepsFocus& operator=(const KeepsFocus&) = delete;

  // At the end `w` takes the focus, whatever had it; `newPlace`: shown even when it is the rebuilt
  // copy of what had it (a page that replaced another).
  void placeOn(QWidget* w, bool newPlace);

 private:
  // Where the focus goes at the end; none: where it is.
  QWidget* next() const;
  bool sameAsBefore(const QWidget& w) const;

  QWidget& window_;
  std::function<QWidget*()> fallback_;
  QPointer<QWidget> had_;
  QByteArray kind_;
  QString text_;
  QPointer<QWidget> placed_;
  bool newPlace_ = false;
};

}  // namespace tavernel
