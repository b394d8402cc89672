#include "error_line.hpp"

#include <QHBoxLayout>
#include <QStyle>

namespace tavernel {

ErrorLine::ErrorLine(const QString& message, QWidget* parent)
    : QWidget(parent), symbol_(new QLabel(this)), text_(new QLabel(this)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  const int side = style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, this);
  symbol_->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning, nullptr, this).pixmap(side, side));
  symbol_->setAlignment(Qt::AlignTop);
  text_->setTextFormat(Qt::PlainText);
  text_->setWordWrap(true);
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QPalette red = text_->palette();
  red.setColor(QPalette::WindowText, QColor(0xd7, 0x26, 0x1e));
  text_->setPalette(red);
  row->addWidget(symbol_, 0, Qt::AlignTop);
  row->addWidget(text_, 1);
  setMessage(message);
}

void ErrorLine::setMessage(const QString& message) {
  text_->setText(message);
  setAccessibleName(message);
  setVisible(!message.isEmpty());
}

}  // namespace tavernel
