/*
 * Draws the card that asks whether a visiting device may come in, and holds the window and the
 * wrapper that put such a card on screen. Clicks go to the controller, and its signals come back
 * to update the card and the window around it. The window and the wrapper register as prompt hosts
 * when shown and withdraw when hidden or destroyed; with the id in host_ they ask the controller
 * whether their prompt is the live one.
 */
#include "device_request.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QPainter>
#include <QPainterPath>
#include <QShowEvent>
#include <QVBoxLayout>

#include "breaking_label.hpp"
#include "default_button.hpp"
#include "symbols.hpp"
#include "tavernel_core/device_prompt.hpp"
#include "tavernel_core/menu_model.hpp"
#include "window_parts.hpp"

namespace tavernel {
namespace {

constexpr int k_margin = 14;
constexpr int k_symbolSide = 26;
constexpr int k_symbolColumn = 30;
// Past any real login (an address has at most 254 characters): only a made-up one is shortened, in
// the middle, where the "…" shows that it was.
constexpr int k_titleLoginLimit = 320;

// Read from the palette at each call, so the card follows a new theme at its next painting.
QColor accent(const QWidget& w, qreal opacity = 1) {
  QColor c = w.palette().color(QPalette::Highlight);
  c.setAlphaF(opacity);
  return c;
}

QLabel* plainLabel(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

void useSecondaryColour(QLabel& label) {
  QPalette p = label.palette();
  p.setColor(QPalette::WindowText, p.color(QPalette::PlaceholderText));
  label.setPalette(p);
}

}  // namespace

DeviceRequestBanner::DeviceRequestBanner(ServerController& server, const RemoteVisit& visit, QWidget* parent)
    : QWidget(parent),
      server_(server),
      symbol_(new QLabel(this)),
      title_(new BreakingLabel(this)),
      detail_(plainLabel(this)),
      busy_(new QProgressBar(this)),
      dontAllow_(new QPushButton(QStringLiteral("Don't Allow"), this)),
      allow_(new FocusRingButton(QStringLiteral("Allow"), this)),
      error_(new ErrorLine(QString(), this)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(k_margin, k_margin, k_margin, k_margin);
  column->setSpacing(10);

  auto* top = new QHBoxLayout;
  top->setSpacing(12);
  symbol_->setFixedWidth(k_symbolColumn);
  symbol_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  top->addWidget(symbol_, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  QFont headline = title_->font();
  headline.setWeight(QFont::DemiBold);
  title_->setFont(headline);
  useSecondaryColour(*detail_);
  texts->addWidget(title_);
  texts->addWidget(detail_);
  top->addLayout(texts, 1);
  column->addLayout(top);

  auto* buttons = new QHBoxLayout;
  // A minimum and maximum of 0 make Qt show a busy indicator with no percentage.
  busy_->setRange(0, 0);
  busy_->setTextVisible(false);
  busy_->setFixedSize(48, 8);
  buttons->addWidget(busy_);
  buttons->addStretch(1);
  buttons->addWidget(dontAllow_);
  buttons->addWidget(allow_);
  giveRoom(allow_);
  column->addLayout(buttons);
  column->addWidget(error_);

  // The visit is read at the click: after setVisit both buttons answer for the device now on the
  // card, not for the one the banner was built with.
  connect(dontAllow_, &QPushButton::clicked, this, [this] { server_.dontAllow(visit_); });
  connect(allow_, &QPushButton::clicked, this, [this] { server_.allow(visit_); });
  connect(&server_, &ServerController::allowingChanged, this, &DeviceRequestBanner::showAllowing);
  connect(&server_, &ServerController::allowErrorChanged, this, &DeviceRequestBanner::showAllowing);
  // Both calls write to the labels and buttons, so they come after the widgets are made and laid
  // out.
  setVisit(visit);
  showAllowing();
}

void DeviceRequestBanner::setVisit(const RemoteVisit& visit) {
  visit_ = visit;
  // The login whole, wrapped where it must be: it says who gets in.
  RemoteVisit shown = visit;
  // Shortens the title's copy; visit_ keeps the login whole, and that is what the buttons pass on.
  shown.login = elideMiddle(visit.login, k_titleLoginLimit);
  title_->setText(bannerTitle(shown));
  detail_->setText(bannerDetail(visit));
  symbolName_ = deviceSymbol(visit.device());
  drawSymbol();
  setAccessibleName(title_->text());
}

void DeviceRequestBanner::drawSymbol() {
  symbol_->setPixmap(symbolPixmap(symbolName_, k_symbolSide, accent(*this), devicePixelRatioF()));
}

void DeviceRequestBanner::showAllowing() {
  const bool allowing = server_.allowing();
  busy_->setVisible(allowing);
  // Keeps the buttons where they are while the indicator comes and goes.
  QSizePolicy keep = busy_->sizePolicy();
  // A hidden widget otherwise gives up its place in the layout.
  keep.setRetainSizeWhenHidden(true);
  busy_->setSizePolicy(keep);
  dontAllow_->setEnabled(!allowing);
  allow_->setEnabled(!allowing);
  // No error is passed on as an empty string, so the message of an earlier try doesn't stay.
  error_->setMessage(server_.allowError().value_or(QString()));
}

void DeviceRequestBanner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath card;
  // A pen 1 wide is centred on its path. Moved in by half a pixel, the border of a card 400 wide
  // covers 0 to 1 and 399 to 400; on the edge itself, half of it would be clipped.
  card.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  p.fillPath(card, accent(*this, 0.08));
  p.setPen(QPen(accent(*this, 0.35), 1));
  p.drawPath(card);
}

void DeviceRequestBanner::changeEvent(QEvent* event) {
  // The symbol is a finished pixmap holding the colour and pixel ratio it was made with, so a new
  // palette or screen needs a new one.
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ScreenChangeInternal) drawSymbol();
  QWidget::changeEvent(event);
}

// A dialog window: the window manager is told it is one, and for which window (the one it was asked
// from, see AppShell), and keeps it above that window.
AllowDeviceView::AllowDeviceView(ServerController& server, QWidget* parent)
    : QWidget(parent, Qt::Dialog),
      server_(server),
      banner_(new DeviceRequestBanner(server, server.waitingDevice().value_or(RemoteVisit{}), this)),
      none_(plainLabel(this)) {
  setWindowTitle(QStringLiteral("Allow a Device"));
  makeDefaultButton(banner_->allowButton(), *this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(18, 18, 18, 18);
  none_->setText(noDevicesWaiting);
  none_->setAlignment(Qt::AlignCenter);
  none_->setMinimumHeight(60);
  useSecondaryColour(*none_);
  layout->addWidget(banner_);
  layout->addWidget(none_);
  // The fixed width settles where the texts wrap: less the margins, the symbol's column and its
  // spacing, they get 460 - 36 - 28 - 30 - 12 = 354 pixels.
  setFixedWidth(460);
  connect(&server_, &ServerController::waitingDeviceChanged, this, &AllowDeviceView::follow);
  // The banner was made earlier and connected to this signal first. Qt calls slots in the order of
  // connection, so the error text is in place when the height is measured.
  connect(&server_, &ServerController::allowErrorChanged, this, &AllowDeviceView::fit);
  // Another place came on screen with the prompt: it holds the question now.
  connect(&server_, &ServerController::livePromptChanged, this, [this] {
    // While addPromptHost is still running host_ is empty, so a signal sent from inside it doesn't
    // close the window that is just coming up.
    if (host_ && !server_.promptLive(*host_)) close();
  });
  follow();
}

AllowDeviceView::~AllowDeviceView() {
  // Cut off first, so that what the controller signals while the host is removed no longer reaches
  // this window. The host is removed here because hideEvent of this class is out of reach once its
  // destructor has run.
  disconnect(&server_, nullptr, this, nullptr);
  if (host_) server_.removePromptHost(*host_);
}

void AllowDeviceView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Show events can repeat, as when a minimized window is restored; the id it has is kept.
  if (!host_) host_ = server_.addPromptHost(false);
}

void AllowDeviceView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // A spontaneous hide comes from the window system, such as minimizing, and keeps the place. The
  // exchange empties host_ before the controller is called, so a signal sent during the removal
  // finds no id.
  if (host_ && !event->spontaneous()) server_.removePromptHost(*std::exchange(host_, std::nullopt));
}

void AllowDeviceView::follow() {
  const auto& waiting = server_.waitingDevice();
  // With nothing waiting the banner keeps its last visit and is merely hidden.
  if (waiting) banner_->setVisit(*waiting);
  banner_->setVisible(waiting.has_value());
  none_->setVisible(!waiting);
  fit();
  // Nothing waits any more (allowed, dismissed, or too old): the question is answered.
  if (!waiting) close();
}

void AllowDeviceView::fit() {
  // Applies pending changes of text and visibility first, or the height could be that of the old
  // content.
  layout()->activate();
  setFixedHeight(layout()->totalHeightForWidth(width()));
}

ShowsDeviceRequests::ShowsDeviceRequests(ServerController& server, QWidget* content, QWidget* parent)
    : QWidget(parent), server_(server) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The layout makes `content` a child of this widget, which then deletes it.
  layout->addWidget(content);
  connect(&server_, &ServerController::livePromptChanged, this, &ShowsDeviceRequests::liveChanged);
}

ShowsDeviceRequests::~ShowsDeviceRequests() {
  disconnect(&server_, nullptr, this, nullptr);
  if (host_) server_.removePromptHost(*host_);
}

void ShowsDeviceRequests::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // One id per stay on screen: a second registration would overwrite the first id, and that host
  // could no longer be removed.
  if (host_ || event->spontaneous()) return;
  host_ = server_.addPromptHost(true);
  emit liveChanged();  // the controller told the others before the id was known here
}

void ShowsDeviceRequests::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (host_ && !event->spontaneous()) server_.removePromptHost(*std::exchange(host_, std::nullopt));
}

}  // namespace tavernel
