/*
 * Draws a bundled SVG at device resolution, then uses its opacity as a mask for one flat colour.
 */
#include "symbols.hpp"

#include <QPainter>
#include <QSvgRenderer>

#include <cmath>

namespace tavernel {

QPixmap symbolPixmap(const QString& name, int side, const QColor& color, qreal pixelRatio) {
  QSvgRenderer svg(QStringLiteral(":/symbols/") + name + QStringLiteral(".svg"));
  if (!svg.isValid() || side <= 0) return {};
  // Rounded up so a fractional ratio doesn't crop the symbol: side 15 at 1.5 is 22.5, so 23
  // pixels.
  const int pixels = static_cast<int>(std::ceil(side * pixelRatio));
  QPixmap pixmap(pixels, pixels);
  pixmap.setDevicePixelRatio(pixelRatio);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  svg.render(&p, QRectF(0, 0, side, side));
  // Keep the shape, take the colour.
  p.setCompositionMode(QPainter::CompositionMode_SourceIn);
  p.fillRect(QRectF(0, 0, side, side), color);
  return pixmap;
}

}  // namespace tavernel
