#pragma once
// Small pieces the settings window and the setup wizard share: plain-text labels in the platform's
// text styles, a label that shortens its text in the middle, rules, hand-painted symbols, and the
// folder chooser.

#include <QIcon>
#include <QLabel>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QFrame;

namespace tavernel {

enum class TextStyle { body, secondary, tertiary, caption, callout, headline, title3 };

// A plain-text label (never markup) in a style; wrapping when asked.
QLabel* textLabel(const QString& text, TextStyle style, bool wrap, QWidget* parent);
void applyStyle(QLabel* label, TextStyle style);
QFont fontOf(TextStyle style, const QWidget* base);
QFrame* horizontalRule(QWidget* parent);
// A tooltip that shows `text` as typed: Qt would otherwise take text that looks like markup as markup.
QString plainToolTip(const QString& text);
// A small busy indicator (an endless bar, no text).
QWidget* busyIndicator(QWidget* parent);

// One line, shortened in the middle with "…" to the width it gets; the full text in the tooltip.
class ElidedLabel : public QLabel {
 public:
  explicit ElidedLabel(QWidget* parent = nullptr);
  void setFullText(const QString& text, const QString& tooltip);
  const QString& fullText() const { return full_; }
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void elide();
  QString full_;
};

enum class Symbol { minusCircle, checkmark, checkmarkCircle, warning, network, person, trayDown, stack };
QIcon symbolIcon(Symbol symbol, const QColor& color, int size = 16);

// Picks one folder: the start folder (with "~") or the home folder, answering the chosen path
// (absolute, without "~"), or none when cancelled.
using FolderPicker = std::function<std::optional<QString>(const QString& start)>;
// Qt's own folder dialog: one folder, folders can be made in it, accept button "Choose", links kept
// as chosen.
FolderPicker dialogPicker(QWidget* parent, QString home);

}  // namespace tavernel
