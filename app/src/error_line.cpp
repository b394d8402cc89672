/*
 * Builds a row of a red warning symbol and wrapped text that hides itself while its message is
 * empty, and a column that puts such a row above a plainer explanation. The constructor ends in
 * setMessage, so the first message follows the same rule as later ones.
 */
#include "error_line.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QStyle>

#include "symbols.hpp"
#include "tavernel_core/platform_words.hpp"
#include "window_parts.hpp"

namespace tavernel {

ErrorLine::ErrorLine(const QString& message, QWidget* parent)
    : QWidget(parent), symbol_(new QLabel(this)), text_(new QLabel(this)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  const int side = style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, this);
  const QColor red(0xd7, 0x26, 0x1e);
  symbol_->setPixmap(symbolPixmap(QStringLiteral("exclamationmark-triangle-fill"), side, red, devicePixelRatioF()));
  symbol_->setAlignment(Qt::AlignTop);
  text_->setTextFormat(Qt::PlainText);
  text_->setWordWrap(true);
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QPalette palette = text_->palette();
  palette.setColor(QPalette::WindowText, red);
  text_->setPalette(palette);
  row->addWidget(symbol_, 0, Qt::AlignTop);
  row->addWidget(text_, 1);
  setMessage(message);
}

void ErrorLine::setMessage(const QString& message) {
  text_->setText(message);
  setAccessibleName(message);
  // Hiding the row takes the symbol away too. Without a parent, a non-empty message would open the
  // row as a window of its own.
  setVisible(!message.isEmpty());
}

QWidget* noServiceView(const QString& reason, QWidget* parent) {
  auto* view = new QWidget(parent);
  auto* column = new QVBoxLayout(view);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  // Where the platform has no words of its own, the reason takes the red line and no second label
  // follows.
  column->addWidget(new ErrorLine(words().noTailnetService.isEmpty() ? reason : words().noTailnetService, view));
  if (!words().noTailnetService.isEmpty()) {
    auto* why = textLabel(reason, TextStyle::secondary, true, view);
    why->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(why);
  }
  return view;
}

}  // namespace tavernel
