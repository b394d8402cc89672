#pragma once
// The window that says the desktop couldn't open something (the log, the config folder, Tavernel in
// the browser): why, and the path or address to open by hand, selectable and with a Copy button.

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include "focus.hpp"
#include "tavernel_core/desktop_open.hpp"

namespace tavernel {

class OpenFailedWindow : public QWidget {
 public:
  OpenFailedWindow();
  // Shows this failure (in place of an earlier one).
  void show(const OpenFailedNotice& notice, const QString& byHand);
  const QLineEdit& target() const { return *target_; }
  QLabel& message() { return *message_; }

 private:
  QLabel* message_;
  QLabel* byHandLabel_;
  QLineEdit* target_;
  QPushButton* copy_;
  FocusRingButton* close_;
};

}  // namespace tavernel
