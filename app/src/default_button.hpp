#pragma once
// The one rule for Return and Enter, in every window: they press the focused button (a push
// button, a link, a check box), as Space does; with the focus on no other button, the window's
// default button. That button is drawn as the default, takes the focus whenever the window comes
// on screen (while it can be pressed), and the focus shows its ring from the start: the button
// Return presses is always the one the window marks.

class QWidget;

namespace tavernel {

class FocusRingButton;

// Return and Enter in `window` follow the rule; a window with no default button asks for it with
// this. Once per window, however often asked.
void followReturnRule(QWidget& window);

// `button` (inside `window`) is the default button of `window`, in place of the one before (a page
// built anew); the window follows the rule.
void makeDefaultButton(FocusRingButton& button, QWidget& window);

}  // namespace tavernel
