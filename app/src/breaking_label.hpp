#pragma once
// A plain-text label whose text wraps at word boundaries and, where one word is longer than the
// line (a login, an address), inside that word: a QLabel wraps at spaces only and would cut it.

#include <QLabel>

class QTextLayout;

namespace tavernel {

class BreakingLabel : public QLabel {
 public:
  explicit BreakingLabel(QWidget* parent = nullptr);
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // Lays the text out in lines of `width`; answers the height they take.
  qreal layOut(QTextLayout& layout, qreal width) const;
};

}  // namespace tavernel
