#pragma once
// The setup wizard's building blocks: the step indicator, the round markers painted by hand, the
// page heading, the folder card, the numbered instruction and the sign-in step block.

#include <QLabel>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include "tavernel_core/device_prompt.hpp"
#include "window_parts.hpp"

namespace tavernel {

QColor accentColor(const QWidget* w);
QColor greenColor();

// A round marker: a filled circle with a number, or a check.
class Marker : public QWidget {
 public:
  enum class Kind { number, check, checkCircle };
  Marker(Kind kind, int number, const QColor& fill, const QColor& ink, int circle, int side, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Kind kind_;
  int number_;
  QColor fill_;
  QColor ink_;
  int circle_;
};

class StepStrip : public QWidget {
 public:
  StepStrip(std::vector<SetupStep> steps, SetupStep current, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::vector<SetupStep> steps_;
  SetupStep current_;
};

QWidget* pageTitle(const QString& title, const QString& subtitle, QWidget* parent);
QWidget* numberedStep(int number, const QString& text, QWidget* parent);
// A card with a symbol, a title, a detail and the path (with "~") with a Choose… button.
QWidget* folderChoice(Symbol icon, const QString& title, const QString& detail, const QString& path,
                      const QString& home, std::function<void()> choose, QWidget* parent);
// A numbered step as a card: its marker, its title and, while it is the active step, `content`
// (which it owns either way: an inactive step's content is never shown and goes at once).
QWidget* checkRow(int number, const QString& title, bool done, bool active, std::unique_ptr<QWidget> content,
                  QWidget* parent);
// A card's background: the window's colour a step darker, rounded.
void paintCard(QWidget* w, int radius);

}  // namespace tavernel
