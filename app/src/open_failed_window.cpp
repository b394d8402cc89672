/*
 * Builds the dialog's widgets once and refills them for each failure, so one window can serve
 * several failures in turn. The show method sets the texts before it measures and resizes, then
 * brings the window to the front even if it was already open. Copy takes whatever the field holds
 * at the click.
 */
#include "open_failed_window.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QShortcut>
#include <QVBoxLayout>

#include <algorithm>

#include "default_button.hpp"
#include "window_parts.hpp"

namespace tavernel {

OpenFailedWindow::OpenFailedWindow()
    : QWidget(nullptr, Qt::Dialog),
      message_(textLabel(QString(), TextStyle::body, true, this)),
      byHandLabel_(textLabel(QString(), TextStyle::secondary, true, this)),
      target_(new QLineEdit(this)),
      copy_(new QPushButton(QStringLiteral("Copy"), this)),
      close_(new FocusRingButton(QStringLiteral("OK"), this)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(18, 18, 18, 18);
  column->setSpacing(10);
  column->addWidget(message_);
  column->addWidget(byHandLabel_);
  auto* row = new QHBoxLayout;
  target_->setReadOnly(true);
  copy_->setAutoDefault(false);
  row->addWidget(target_, 1);
  row->addWidget(copy_);
  column->addLayout(row);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  makeDefaultButton(*close_, *this);
  giveRoom(close_);
  buttons->addWidget(close_);
  column->addLayout(buttons);
  setMinimumWidth(360);
  connect(copy_, &QPushButton::clicked, this, [this] { QGuiApplication::clipboard()->setText(target_->text()); });
  connect(close_, &QPushButton::clicked, this, &QWidget::close);
  connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this, &QWidget::close);
}

void OpenFailedWindow::show(const OpenFailedNotice& notice, const QString& byHand) {
  setWindowTitle(notice.title);
  message_->setText(notice.message);
  byHandLabel_->setText(notice.byHand);
  target_->setText(byHand);
  // Setting the text leaves the cursor at its end, so a long path would show its tail; this brings
  // the start into view.
  target_->setCursorPosition(0);
  target_->setToolTip(plainToolTip(byHand));
  // Wide enough for the whole path where the screen has room.
  const int wanted = target_->fontMetrics().horizontalAdvance(byHand) + 140;
  // The width grows for a long path but doesn't shrink again: a text 300 wide asks for 440, one
  // 700 wide asks for 840 and gets 640.
  resize(std::max(width(), std::min(wanted, 640)), sizeHint().height());
  QWidget::show();
  raise();
  activateWindow();
}

}  // namespace tavernel
