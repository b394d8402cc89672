#pragma once
// The app's one red error line: a warning symbol and a message that wraps, shown as plain text;
// and the block that says what to install when no Tailscale service answers.

#include <QLabel>
#include <QWidget>

namespace tavernel {

class ErrorLine : public QWidget {
  Q_OBJECT

 public:
  explicit ErrorLine(const QString& message = {}, QWidget* parent = nullptr);
  void setMessage(const QString& message);
  QString message() const { return text_->text(); }

 private:
  QLabel* symbol_;
  QLabel* text_;
};

// What to install and start (the platform's words) as an error line, the helper's own reason
// below it in the secondary colour.
QWidget* noServiceView(const QString& reason, QWidget* parent);

}  // namespace tavernel
