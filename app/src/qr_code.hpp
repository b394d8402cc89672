#pragma once
// The QR code of a text (the phone's address) as a bitmap and as a framed view.

#include <QImage>
#include <QString>
#include <QWidget>

#include <optional>

namespace tavernel {

namespace QRCode {
// Modules of white margin around the code (the view's padding adds more).
inline constexpr int quietModules = 1;
// The code of the text's UTF-8 bytes (8-bit mode, level M) with a white margin, each module a
// whole number of pixels, at least twice as wide in pixels as `size` points; none when the text
// does not fit in a code or is empty.
std::optional<QImage> image(const QString& text, int size);
}  // namespace QRCode

// The code at size × size points, drawn without smoothing, on a white rounded card with 10 points
// of padding; an empty clear area when there is no code.
class QRCodeView : public QWidget {
 public:
  QRCodeView(const QString& text, int size, QWidget* parent = nullptr);
  void setText(const QString& text);
  const QString& text() const { return text_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  static constexpr int padding = 10;
  QString text_;
  int size_;
  std::optional<QImage> image_;
};

}  // namespace tavernel
