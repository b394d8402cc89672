/*
 * Builds the visual pieces that the setup pages are put together from. Marker and StepStrip paint
 * themselves by hand; the free functions return finished widget trees made of labels, layouts,
 * Marker and the local Card. None of them follows the wizard's state: what to show comes in
 * through the arguments, so a change means building the piece anew. What they create hangs under
 * the parent given, which deletes it.
 */
#include "setup_parts.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include "tavernel_core/home_path.hpp"
#include "tavernel_core/setup_flow.hpp"

namespace tavernel {

namespace {

// Replaces the alpha instead of multiplying it; `c` is a copy, so the caller's colour stays as it
// was.
QColor faded(QColor c, double alpha) {
  c.setAlphaF(static_cast<float>(alpha));
  return c;
}

// A widget that paints a rounded card behind its children.
class Card : public QWidget {
 public:
  Card(int radius, bool filled, QWidget* parent) : QWidget(parent), radius_(radius), filled_(filled) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    // An unfilled card paints nothing but keeps its place and margins, so active and inactive rows
    // line up.
    if (!filled_) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // 106 divides the brightness by 1.06, so a value of 212 comes out as 200.
    p.setBrush(palette().color(QPalette::Window).darker(106));
    p.drawRoundedRect(QRectF(rect()), radius_, radius_);
  }

 private:
  int radius_;
  bool filled_;
};

}  // namespace

QColor accentColor(const QWidget* w) { return w->palette().color(QPalette::Highlight); }
QColor greenColor() { return QColor(0x2e, 0x9d, 0x4c); }

Marker::Marker(Kind kind, int number, const QColor& fill, const QColor& ink, int circle, int side, QWidget* parent)
    : QWidget(parent), kind_(kind), number_(number), fill_(fill), ink_(ink), circle_(circle) {
  setFixedSize(side, side);
}

void Marker::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Centres the circle in the widget: with circle 20 and side 22 it starts at (1, 1), and with
  // both at 20 it fills the widget.
  const QRectF box((width() - circle_) / 2.0, (height() - circle_) / 2.0, circle_, circle_);
  if (kind_ == Kind::checkCircle) {
    // This kind ignores fill_, ink_ and number_: the symbol is drawn in green without a disc
    // beneath it.
    symbolIcon(Symbol::checkmarkCircle, greenColor(), circle_).paint(&p, box.toRect());
    return;
  }
  p.setPen(Qt::NoPen);
  p.setBrush(fill_);
  p.drawEllipse(box);
  if (kind_ == Kind::check) {
    symbolIcon(Symbol::checkmark, ink_, circle_).paint(&p, box.toRect());
    return;
  }
  QFont f = fontOf(TextStyle::caption, this);
  f.setBold(true);
  p.setFont(f);
  p.setPen(ink_);
  p.drawText(box, Qt::AlignCenter, QString::number(number_));
}

StepStrip::StepStrip(std::vector<SetupStep> steps, SetupStep current, QWidget* parent)
    : QWidget(parent), steps_(std::move(steps)), current_(current) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  QStringList titles;
  for (SetupStep s : steps_) titles << stepTitle(s);
  // The titles are painted, not held in labels, so assistive tools learn them from this name.
  setAccessibleName(titles.join(QStringLiteral(", ")));
}

QSize StepStrip::sizeHint() const { return {400, 22}; }

void StepStrip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor accent = accentColor(this);
  const QColor text = palette().color(QPalette::WindowText);
  const QFont regular = fontOf(TextStyle::callout, this);
  QFont bold = regular;
  bold.setWeight(QFont::DemiBold);
  // The fixed parts (markers and titles), then the connectors share what is left.
  std::vector<int> widths;
  int fixed = 0;
  for (SetupStep s : steps_) {
    const QFontMetrics m(s == current_ ? bold : regular);
    // 22 for the circle, 6 for the gap and the title in the font it is drawn with. The current
    // step is bold, so measuring it in the regular font could cut its title short.
    widths.push_back(22 + 6 + m.horizontalAdvance(stepTitle(s)));
    fixed += widths.back();
  }
  const int gaps = static_cast<int>(steps_.size()) - 1;
  const int spacing = 8;
  // Each gap is a connector with 8 pixels on both sides. Three steps with 300 fixed in a width of
  // 600 give (600 - 300 - 32) / 2 = 134. A strip too narrow keeps connectors of 8 and runs past
  // its right edge; a single step has no gap, which also avoids dividing by zero.
  const int connector = gaps > 0 ? std::max(8, (width() - fixed - 2 * spacing * gaps) / gaps) : 0;
  const qreal mid = height() / 2.0;
  qreal x = 0;
  for (size_t i = 0; i < steps_.size(); ++i) {
    const SetupStep s = steps_[i];
    // Compares the enum values as numbers, so SetupStep must declare its steps in the order they
    // are walked through.
    const bool reached = static_cast<int>(current_) >= static_cast<int>(s);
    if (i > 0) {
      x += spacing;
      p.fillRect(QRectF(x, mid - 1, connector, 2), reached ? accent : faded(text, 0.25));
      x += connector + spacing;
    }
    const QRectF circle(x, mid - 11, 22, 22);
    p.setPen(Qt::NoPen);
    p.setBrush(reached ? accent : faded(text, 0.2));
    p.drawEllipse(circle);
    if (static_cast<int>(s) < static_cast<int>(current_)) {
      symbolIcon(Symbol::checkmark, Qt::white, 22).paint(&p, circle.toRect());
    } else {
      QFont number = fontOf(TextStyle::caption, this);
      number.setBold(true);
      p.setFont(number);
      p.setPen(s == current_ ? QColor(Qt::white) : faded(text, 0.62));
      // Counts the place in this strip, not the enum value, so a strip that leaves out a step
      // still numbers from 1 without a hole.
      p.drawText(circle, Qt::AlignCenter, QString::number(i + 1));
    }
    p.setFont(s == current_ ? bold : regular);
    p.setPen(s == current_ ? text : faded(text, 0.62));
    const QRectF label(x + 28, 0, widths[i] - 28, height());
    p.drawText(label, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, stepTitle(s));
    x += widths[i];
  }
}

QWidget* pageTitle(const QString& title, const QString& subtitle, QWidget* parent) {
  auto* w = new QWidget(parent);
  auto* column = new QVBoxLayout(w);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  auto* t = textLabel(title, TextStyle::body, true, w);
  QFont f = t->font();
  f.setPixelSize(22);
  f.setBold(true);
  t->setFont(f);
  column->addWidget(t);
  column->addWidget(textLabel(subtitle, TextStyle::secondary, true, w));
  return w;
}

QWidget* numberedStep(int number, const QString& text, QWidget* parent) {
  auto* w = new QWidget(parent);
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  row->addWidget(new Marker(Marker::Kind::number, number, accentColor(w), Qt::white, 20, 20, w), 0, Qt::AlignTop);
  row->addWidget(textLabel(text, TextStyle::callout, true, w), 1);
  return w;
}

QWidget* folderChoice(Symbol icon, const QString& title, const QString& detail, const QString& path,
                      const QString& home, std::function<void()> choose, QWidget* parent) {
  auto* card = new Card(10, true, parent);
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(14, 14, 14, 14);
  row->setSpacing(14);
  auto* symbol = new QLabel(card);
  symbol->setPixmap(symbolIcon(icon, accentColor(card), 22).pixmap(22, 22));
  symbol->setFixedWidth(30);
  row->addWidget(symbol, 0, Qt::AlignTop);
  auto* column = new QVBoxLayout;
  column->setSpacing(8);
  column->addWidget(textLabel(title, TextStyle::headline, false, card));
  column->addWidget(textLabel(detail, TextStyle::secondary, true, card));
  auto* pathRow = new QHBoxLayout;
  auto* field = new ElidedLabel(card, ElidedLabel::Shorten::path);
  field->setFullText(path, homePath::expand(path, home));
  field->setContentsMargins(10, 5, 10, 5);
  // The Base role shows only when the label fills its own background.
  field->setAutoFillBackground(true);
  field->setBackgroundRole(QPalette::Base);
  auto* button = new QPushButton(QStringLiteral("Choose\u2026"), card);
  button->setAutoDefault(false);
  // The card is the context object, so the connection ends with it.
  QObject::connect(button, &QPushButton::clicked, card, std::move(choose));
  pathRow->addWidget(field, 1);
  pathRow->addWidget(button);
  column->addLayout(pathRow);
  row->addLayout(column, 1);
  return card;
}

QWidget* checkRow(int number, const QString& title, bool done, bool active, std::unique_ptr<QWidget> content,
                  QWidget* parent) {
  auto* card = new Card(10, active, parent);
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(12, 12, 12, 12);
  row->setSpacing(12);
  const QColor text = card->palette().color(QPalette::WindowText);
  QColor muted = text;
  muted.setAlphaF(0.2f);
  QColor secondary = text;
  secondary.setAlphaF(0.62f);
  // Done wins over active: a finished step gets the green check either way.
  auto* marker = done ? new Marker(Marker::Kind::checkCircle, number, greenColor(), Qt::white, 20, 22, card)
                      : new Marker(Marker::Kind::number, number, active ? accentColor(card) : muted,
                                   active ? QColor(Qt::white) : secondary, 20, 22, card);
  row->addWidget(marker, 0, Qt::AlignTop);
  auto* column = new QVBoxLayout;
  column->setSpacing(8);
  auto* heading = textLabel(title, TextStyle::headline, true, card);
  if (!done && !active) applyStyle(heading, TextStyle::secondary);
  column->addWidget(heading);
  if (active && content) {
    // The card becomes the parent before the unique_ptr lets go, so the content is never without
    // an owner.
    content->setParent(card);
    column->addWidget(content.release());
  }
  row->addLayout(column, 1);
  return card;
}

}  // namespace tavernel
