#pragma once
// The app's symbols (bundled SVGs: "iphone", "ipad", "exclamationmark-triangle-fill") drawn in
// one colour at a widget's pixel ratio.

#include <QColor>
#include <QPixmap>
#include <QString>

namespace tavernel {

// `side` in device-independent pixels; an empty pixmap for an unknown name.
QPixmap symbolPixmap(const QString& name, int side, const QColor& color, qreal pixelRatio);

}  // namespace tavernel
