#pragma once
// The app's one red error line: a warning symbol and a message that wraps, shown as plain text.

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

}  // namespace tavernel
