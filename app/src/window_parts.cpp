/*
 * Gives windows their shared parts: fonts and faded text colours by style, labels, a busy arc,
 * icons drawn in code and a folder chooser. textLabel sets up a label, then applyStyle takes its
 * font from fontOf and fades its colour through setTextColor. ElidedLabel keeps the full text
 * apart from the text it shows, and works the shown form out again when the text is set or the
 * label is resized, with shortenPath cutting the paths. The chooser from dialogPicker opens where
 * pickerStart says and answers later, through a callback.
 */
#include "window_parts.hpp"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "tavernel_core/home_path.hpp"

namespace tavernel {

namespace {

// The alpha replaces the colour's own instead of multiplying it, so fading a label a second time
// leaves it as it was.
QColor faded(const QWidget* w, double alpha) {
  QColor c = w->palette().color(QPalette::WindowText);
  c.setAlphaF(static_cast<float>(alpha));
  return c;
}

}  // namespace

// Callout and headline follow the base widget's font, while caption and title3 have fixed sizes.
// The secondary and tertiary styles fall to the default: they differ in colour alone, which
// applyStyle sets.
QFont fontOf(TextStyle style, const QWidget* base) {
  QFont f = base->font();
  // A font sized in pixels reports -1 points; 10 then stands in, so a callout comes out at 9.
  const qreal body = f.pointSizeF() > 0 ? f.pointSizeF() : 10;
  switch (style) {
    case TextStyle::caption: f.setPointSizeF(10); break;
    case TextStyle::callout: f.setPointSizeF(body - 1); break;
    case TextStyle::headline: f.setBold(true); break;
    case TextStyle::title3: f.setPointSizeF(15); break;
    default: break;
  }
  return f;
}

// The font is worked out from the parent's, so styling a label again doesn't shrink it further:
// under a 10-point parent a callout is 9 points each time. A label without a parent starts from
// its own font. Styles other than the three faded ones leave the label's colours as they are.
void applyStyle(QLabel* label, TextStyle style) {
  label->setFont(fontOf(style, label->parentWidget() ? label->parentWidget() : label));
  if (style == TextStyle::secondary) setTextColor(label, faded(label, 0.62));
  if (style == TextStyle::tertiary || style == TextStyle::caption) setTextColor(label, faded(label, 0.45));
}

void setTextColor(QWidget* widget, const QColor& color) {
  // A label on a list's background draws with the Text role, elsewhere with WindowText: set both.
  QPalette p = widget->palette();
  p.setColor(QPalette::WindowText, color);
  p.setColor(QPalette::Text, color);
  widget->setPalette(p);
}

// Measures the text the button has now, so it has to run after the text is set, and again when the
// text changes. A text 60 wide asks for at least 60 + 36 = 96, or the button's own size hint if
// that is larger.
void giveRoom(QPushButton* button) {
  // The default button's frame is drawn inside its edges: without a margin its text touches them.
  const int text = button->fontMetrics().horizontalAdvance(button->text());
  button->setMinimumWidth(std::max(button->sizeHint().width(), text + 2 * 18));
}

QLabel* textLabel(const QString& text, TextStyle style, bool wrap, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  label->setWordWrap(wrap);
  applyStyle(label, style);
  return label;
}

QFrame* horizontalRule(QWidget* parent) {
  auto* rule = new QFrame(parent);
  rule->setFrameShape(QFrame::HLine);
  rule->setFrameShadow(QFrame::Sunken);
  return rule;
}

// Qt guesses whether a tooltip is rich text. The paragraph settles that it is, and the escaping
// makes a "<" in the text show as typed; pre-wrap keeps its line breaks and spaces. An empty text
// stays empty, because that is how Qt knows there is no tooltip to show.
QString plainToolTip(const QString& text) {
  if (text.isEmpty()) return text;
  return QStringLiteral("<p style=\"white-space:pre-wrap\">") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

namespace {

// A small turning arc: ten frames a second while on screen, nothing otherwise, and only its own
// few pixels drawn again (a busy progress bar repaints itself many times a second).
class Spinner : public QWidget {
 public:
  explicit Spinner(QWidget* parent) : QWidget(parent) {
    setFixedSize(16, 16);
    timer_.setInterval(100);
    connect(&timer_, &QTimer::timeout, this, [this] {
      // Ten steps of 36° make one full turn a second.
      angle_ = (angle_ + 36) % 360;
      update();
    });
    setAccessibleName(QStringLiteral("Busy"));
  }

 protected:
  void showEvent(QShowEvent*) override { timer_.start(); }
  void hideEvent(QHideEvent*) override { timer_.stop(); }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor c = palette().color(QPalette::WindowText);
    c.setAlphaF(0.6f);
    p.setPen(QPen(c, 2, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arcs in sixteenths of a degree, counterclockwise, so the negative start makes the
    // arc turn clockwise. It spans 270° and leaves a quarter open; the inset of 2 keeps the stroke
    // inside the 16 × 16 widget.
    p.drawArc(QRectF(2, 2, 12, 12), -angle_ * 16, 270 * 16);
  }

 private:
  QTimer timer_;
  int angle_ = 0;
};

}  // namespace

QWidget* busyIndicator(QWidget* parent) { return new Spinner(parent); }

ElidedLabel::ElidedLabel(QWidget* parent, Shorten shorten) : QLabel(parent), shorten_(shorten) {
  setTextFormat(Qt::PlainText);
  // The layout ignores the width the text asks for. Otherwise the shortened text would itself help
  // decide the room it is shortened to.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::setFullText(const QString& text, const QString& tooltip) {
  full_ = text;
  setToolTip(plainToolTip(tooltip));
  // Screen readers get the whole text, however little of it is shown.
  setAccessibleName(text);
  elide();
}

// No least width, so a long text never keeps its window from getting narrower.
QSize ElidedLabel::minimumSizeHint() const { return {0, fontMetrics().height()}; }

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  elide();
}

void ElidedLabel::elide() {
  const int room = std::max(contentsRect().width(), 1);
  if (shorten_ == Shorten::middle) return setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, room));
  const std::optional<QString> shown = shortenPath(full_, fontMetrics(), room);
  // Too narrow for even the last name after "…/": the whole path, over lines after its slashes
  // (a name that fits a line keeps its spaces from breaking).
  QString wrapped;
  if (!shown) {
    QStringList names = full_.split(QLatin1Char('/'));
    for (QString& name : names)
      if (fontMetrics().horizontalAdvance(name) <= room) name.replace(QLatin1Char(' '), QChar(0x00a0));
    // The zero-width space after each slash allows a line break there. The label's text then holds
    // characters the path doesn't have, so the real path is to be read from `full_`.
    wrapped = names.join(QStringLiteral("/\u200b"));
  }
  // Wrapping is on just while the whole path is spread over lines, and goes off again once a
  // shortened form fits.
  if (wordWrap() != !shown) setWordWrap(!shown);
  setText(shown ? *shown : wrapped);
}

std::optional<QString> shortenPath(const QString& path, const QFontMetrics& metrics, int width) {
  if (metrics.horizontalAdvance(path) <= width) return path;
  // The slashes after which the rest may start, left to right: the longest rest that fits wins.
  // A slash at the very end belongs to the last name.
  qsizetype end = path.size();
  while (end > 1 && path[end - 1] == QLatin1Char('/')) --end;
  const QString ellipsis(QChar(0x2026));
  // The search starts at 1 to skip a leading slash, as "…" before the whole path would only
  // lengthen it. "/srv/data/app" is tried as "…/data/app", then "…/app"; for "/a/b/" the one
  // candidate is "…/b/".
  for (qsizetype at = path.indexOf(QLatin1Char('/'), 1); at >= 0 && at < end; at = path.indexOf(QLatin1Char('/'), at + 1)) {
    const QString shown = ellipsis + path.mid(at);
    if (metrics.horizontalAdvance(shown) <= width) return shown;
  }
  return std::nullopt;
}

// Shapes are drawn in shares of `size`, once at single and once at double density. With the ratio
// set before painting, size 16 gives pixmaps of 16 and 32 pixels, both drawn in coordinates from 0
// to 16.
QIcon symbolIcon(Symbol symbol, const QColor& color, int size) {
  QIcon icon;
  for (const qreal ratio : {1.0, 2.0}) {
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    QPen pen(color, s / 10, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    const QRectF box(s * 0.08, s * 0.08, s * 0.84, s * 0.84);
    switch (symbol) {
      case Symbol::minusCircle:
        p.setPen(pen);
        p.drawEllipse(box);
        p.drawLine(QPointF(s * 0.3, s / 2), QPointF(s * 0.7, s / 2));
        break;
      case Symbol::checkmarkCircle:
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(box);
        // The tick below is shared: white over the filled disc here, in `color` when it stands
        // alone.
        pen.setColor(Qt::white);
        [[fallthrough]];
      case Symbol::checkmark: {
        p.setPen(pen);
        // Without this the disc's brush would fill the open tick as a shape.
        p.setBrush(Qt::NoBrush);
        QPainterPath tick;
        tick.moveTo(s * 0.3, s * 0.52);
        tick.lineTo(s * 0.45, s * 0.67);
        tick.lineTo(s * 0.72, s * 0.36);
        p.drawPath(tick);
        break;
      }
      case Symbol::warning: {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        QPainterPath t;
        t.moveTo(s / 2, s * 0.08);
        t.lineTo(s * 0.95, s * 0.9);
        t.lineTo(s * 0.05, s * 0.9);
        t.closeSubpath();
        p.drawPath(t);
        p.setPen(QPen(Qt::white, s / 9, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(s / 2, s * 0.38), QPointF(s / 2, s * 0.62));
        p.drawPoint(QPointF(s / 2, s * 0.76));
        break;
      }
      case Symbol::network:
        p.setPen(pen);
        p.drawEllipse(box);
        p.drawEllipse(QRectF(s * 0.32, s * 0.08, s * 0.36, s * 0.84));
        p.drawLine(QPointF(s * 0.08, s / 2), QPointF(s * 0.92, s / 2));
        break;
      case Symbol::person:
        p.setPen(pen);
        p.drawEllipse(box);
        p.drawEllipse(QRectF(s * 0.37, s * 0.25, s * 0.26, s * 0.26));
        // From 0 through 180° is the upper half of the ellipse.
        p.drawArc(QRectF(s * 0.25, s * 0.58, s * 0.5, s * 0.4), 0, 180 * 16);
        break;
      case Symbol::trayDown:
        p.setPen(pen);
        p.drawLine(QPointF(s / 2, s * 0.08), QPointF(s / 2, s * 0.55));
        p.drawLine(QPointF(s * 0.32, s * 0.38), QPointF(s / 2, s * 0.56));
        p.drawLine(QPointF(s * 0.68, s * 0.38), QPointF(s / 2, s * 0.56));
        p.drawRoundedRect(QRectF(s * 0.1, s * 0.5, s * 0.8, s * 0.4), s * 0.08, s * 0.08);
        break;
      case Symbol::folder: {
        p.setPen(pen);
        QPainterPath f;
        f.moveTo(s * 0.08, s * 0.22);
        f.lineTo(s * 0.38, s * 0.22);
        f.lineTo(s * 0.48, s * 0.32);
        f.lineTo(s * 0.92, s * 0.32);
        f.lineTo(s * 0.92, s * 0.84);
        f.lineTo(s * 0.08, s * 0.84);
        f.closeSubpath();
        p.drawPath(f);
        break;
      }
      case Symbol::gear: {
        p.setPen(pen);
        const QPointF c(s / 2, s / 2);
        p.drawEllipse(c, s * 0.24, s * 0.24);
        // Eight teeth, 45° apart, each running outward from the ring.
        for (int i = 0; i < 8; ++i) {
          const double a = i * 3.14159265358979 / 4;
          p.drawLine(c + QPointF(std::cos(a), std::sin(a)) * s * 0.3, c + QPointF(std::cos(a), std::sin(a)) * s * 0.44);
        }
        break;
      }
      case Symbol::stack:
        p.setPen(pen);
        p.drawRoundedRect(QRectF(s * 0.1, s * 0.34, s * 0.8, s * 0.56), s * 0.08, s * 0.08);
        p.drawLine(QPointF(s * 0.2, s * 0.22), QPointF(s * 0.8, s * 0.22));
        p.drawLine(QPointF(s * 0.3, s * 0.1), QPointF(s * 0.7, s * 0.1));
        break;
    }
    p.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

// With only "/home/me" there, a start of "/home/me/a/b" goes up past "b" and "a" and gives
// "/home/me". A start that names a file gives the folder the file is in.
QString pickerStart(const QString& start, const QString& home) {
  if (start.isEmpty()) return home;
  // A suggested folder that isn't made yet: start in the nearest one above it that exists.
  QString path = QDir::cleanPath(homePath::expand(start, home));
  while (!QFileInfo(path).isDir()) {
    const QString up = QFileInfo(path).absolutePath();
    // The root is its own parent, so going up has ended without finding a folder; this also stops
    // the loop.
    if (up == path) return home;
    path = up;
  }
  return path;
}

// The returned function comes back at once, while the dialog is still open. `chosen` runs later
// and only if the user accepts; cancelling calls nothing.
FolderPicker dialogPicker(QString home) {
  return [home = std::move(home)](QWidget* over, const QString& start, std::function<void(const QString&)> chosen) {
    // Owned by the asking window: it goes when that window goes, and its answer with it.
    auto* dialog = new QFileDialog(over ? over->window() : nullptr);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Choose a Folder"));
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    // A folder picked through a symbolic link keeps the path the user saw, not the link's target.
    dialog->setOption(QFileDialog::DontResolveSymlinks, true);
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);  // the same everywhere, Xvfb included
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Choose"));
    dialog->setDirectory(pickerStart(start, home));
    QObject::connect(dialog, &QFileDialog::accepted, dialog, [dialog, chosen = std::move(chosen)] {
      if (!dialog->selectedFiles().isEmpty()) chosen(dialog->selectedFiles().front());
    });
    // Unlike exec(), this doesn't wait in an event loop of its own; it blocks only the asking
    // window.
    dialog->open();
    dialog->raise();
    dialog->activateWindow();
  };
}

}  // namespace tavernel
