/*
 * Encodes a text with libqrencode, paints its modules into a black and white bitmap, and shows
 * that bitmap on a card. The view encodes once per text and keeps the result, so painting only
 * draws it. Text that gives no code leaves the card empty.
 */
#include "qr_code.hpp"

#include <qrencode.h>

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <memory>

namespace tavernel {

namespace {

struct QRcodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

std::optional<QImage> QRCode::image(const QString& text, int size) {
  const QByteArray bytes = text.toUtf8();
  if (bytes.isEmpty() || size <= 0) return std::nullopt;
  const std::unique_ptr<QRcode, QRcodeFree> code(QRcode_encodeData(
      static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0, QR_ECLEVEL_M));
  if (!code || code->width <= 0) return std::nullopt;
  const int modules = code->width + 2 * quietModules;
  // Rounds up to whole pixels per module: a code 25 modules wide has 27 with its margins, so at
  // size 84 the scale is (168 + 26) / 27 = 7 and the image is 189 pixels wide, not less than 168.
  const int scale = std::max(1, (2 * size + modules - 1) / modules);
  QImage image(modules * scale, modules * scale, QImage::Format_Mono);
  if (image.isNull()) return std::nullopt;
  image.setColor(0, qRgb(255, 255, 255));
  image.setColor(1, qRgb(0, 0, 0));
  image.fill(0);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      // The lowest bit of a module's byte says whether it is dark; the other bits are ignored.
      if (!(code->data[y * code->width + x] & 1)) continue;
      const int px = (x + quietModules) * scale;
      const int py = (y + quietModules) * scale;
      for (int dy = 0; dy < scale; ++dy)
        for (int dx = 0; dx < scale; ++dx) image.setPixel(px + dx, py + dy, 1);
    }
  }
  return image;
}

QRCodeView::QRCodeView(const QString& text, int size, QWidget* parent) : QWidget(parent), size_(size) {
  setFixedSize(size + 2 * padding, size + 2 * padding);
  setText(text);
}

void QRCodeView::setText(const QString& text) {
  text_ = text;
  image_ = QRCode::image(text, size_);
  setAccessibleName(QStringLiteral("QR code for ") + text);
  update();
}

void QRCodeView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  QPainterPath card;
  // The half-pixel inset keeps the 1-wide outline, centred on its path, inside the widget.
  card.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
  p.fillPath(card, Qt::white);
  QColor outline = palette().color(QPalette::WindowText);
  outline.setAlphaF(0.18);
  p.setPen(QPen(outline, 1));
  p.drawPath(card);
  if (!image_) return;
  p.setRenderHint(QPainter::SmoothPixmapTransform, false);
  p.drawImage(QRect(padding, padding, size_, size_), *image_);
}

}  // namespace tavernel
