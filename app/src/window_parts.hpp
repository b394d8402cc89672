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

#include "tavernel_core/desktop_open.hpp"

class QFontMetrics;
class QFrame;
class QPushButton;

namespace tavernel {

// Opens a file, folder or address with the desktop; a failure is the opener's to report.
using OpenWithDesktop = std::function<void(const QUrl& target, OpenTarget what)>;

enum class TextStyle { body, secondary, tertiary, caption, callout, headline, title3 };

// A plain-text label (never markup) in a style; wrapping when asked.
QLabel* textLabel(const QString& text, TextStyle style, bool wrap, QWidget* parent);
void applyStyle(QLabel* label, TextStyle style);
// The text's colour, whichever background the widget is drawn on.
void setTextColor(QWidget* widget, const QColor& color);
// Room around a button's text: a default button's text keeps clear of its frame.
void giveRoom(QPushButton* button);
QFont fontOf(TextStyle style, const QWidget* base);
QFrame* horizontalRule(QWidget* parent);
// A tooltip that shows `text` as typed: Qt would otherwise take text that looks like markup as markup.
QString plainToolTip(const QString& text);
// A small busy indicator (an endless bar, no text).
QWidget* busyIndicator(QWidget* parent);

// One line, shortened with "…" to the width it gets; the full text in the tooltip. A path keeps its
// last folder's name whole: shortened from the left at a "/" ("…/Music/Library"), and, where not
// even "…/Library" fits, wrapped over lines after its slashes.
class ElidedLabel : public QLabel {
 public:
  enum class Shorten { middle, path };
  explicit ElidedLabel(QWidget* parent = nullptr, Shorten shorten = Shorten::middle);
  void setFullText(const QString& text, const QString& tooltip);
  const QString& fullText() const { return full_; }
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void elide();
  QString full_;
  Shorten shorten_;
};

// `path` shortened from the left to `width` at one of its slashes, its last folder's name kept
// whole; none when not even "…/" and that name fit.
std::optional<QString> shortenPath(const QString& path, const QFontMetrics& metrics, int width);

enum class Symbol { minusCircle, checkmark, checkmarkCircle, warning, network, person, trayDown, stack, folder, gear };
QIcon symbolIcon(Symbol symbol, const QColor& color, int size = 16);

// Picks one folder: opens the chooser over the window of `over` at the start folder (with "~"; the
// nearest existing folder above it when it doesn't exist yet, else the home folder) and returns at
// once. `chosen` gets the path (absolute, without "~") when the user confirms; a cancel calls
// nothing. Never a nested event loop: the widget that asked may be rebuilt while the chooser shows,
// so `chosen` must find what it changes by id, not through that widget.
using FolderPicker =
    std::function<void(QWidget* over, const QString& start, std::function<void(const QString& path)> chosen)>;
// Qt's own folder dialog, "Choose a Folder": one folder, folders can be made in it, accept button
// "Choose", links kept as chosen.
FolderPicker dialogPicker(QString home);
// Where the chooser starts for `start`.
QString pickerStart(const QString& start, const QString& home);

}  // namespace tavernel
