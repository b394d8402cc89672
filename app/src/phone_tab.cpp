/*
 * Draws the tailnet's state, a waiting device and the allowed logins, each through its own refresh
 * method that change signals call again. The status area is replaced, not updated: refreshStatus
 * compares what it would show with what it last showed, and builds a new view only on a
 * difference. Requests to the tailnet answer later through callbacks, which hold a guarded pointer
 * because the tab may be gone by then. Edits to the logins go straight into the shared draft, and
 * the draft's changes come back through refreshDraft.
 */
#include "phone_tab.hpp"

#include <QClipboard>
#include <QDesktopServices>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>

#include "device_request.hpp"
#include "focus.hpp"
#include "qr_code.hpp"
#include "tavernel_core/platform_words.hpp"
#include "window_parts.hpp"

namespace tavernel {

PhoneTab::PhoneTab(ServerController& server, TailnetPort& tailnet, DraftModel& model, std::function<void()> openSetup,
                   ConfirmSignOut confirmSignOut, QWidget* parent)
    : QWidget(parent),
      server_(server),
      tailnet_(tailnet),
      model_(model),
      openSetup_(std::move(openSetup)),
      confirmSignOut_(std::move(confirmSignOut)),
      bannerHolder_(new QVBoxLayout),
      box_(new QGroupBox(this)),
      boxLayout_(new QVBoxLayout(box_)),
      error_(new ErrorLine(QString(), this)),
      logins_(new QPlainTextEdit(this)),
      loginsError_(new ErrorLine(QString(), this)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(14);
  column->addWidget(textLabel(words().phoneIntro, TextStyle::secondary, true, this));
  bannerHolder_->setContentsMargins(0, 0, 0, 0);
  column->addLayout(bannerHolder_);
  boxLayout_->setContentsMargins(6, 6, 6, 6);
  column->addWidget(box_);
  column->addWidget(error_);

  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(12);
  grid->setVerticalSpacing(14);
  auto* who = new QLabel(QStringLiteral("Who can sign in"), this);
  who->setBuddy(logins_);
  who->setContentsMargins(0, 4, 0, 0);
  grid->addWidget(who, 0, 0, Qt::AlignTop | Qt::AlignLeft);
  auto* editor = new QVBoxLayout;
  editor->setSpacing(4);
  logins_->setFixedHeight(54);
  // Tab moves to the next control instead of putting a tab character among the logins.
  logins_->setTabChangesFocus(true);
  logins_->setAccessibleName(QStringLiteral("Who can sign in"));
  editor->addWidget(logins_);
  editor->addWidget(textLabel(QStringLiteral("Tailscale logins, one per line. Yours is added when %1 signs in.").arg(words().thisComputer),
                              TextStyle::caption, true, this));
  editor->addWidget(loginsError_);
  grid->addLayout(editor, 0, 1);
  grid->setColumnStretch(1, 1);
  column->addLayout(grid);
  column->addStretch(1);

  connect(logins_, &QPlainTextEdit::textChanged, this, [this] { model_.draft.setLogins(logins_->toPlainText()); });
  connect(&model_, &DraftModel::changed, this, &PhoneTab::refreshDraft);
  connect(&tailnet_, &TailnetPort::changed, this, &PhoneTab::refreshStatus);
  connect(&tailnet_, &TailnetPort::changed, this, &PhoneTab::refreshBanner);
  connect(&server_, &ServerController::stateChanged, this, &PhoneTab::refreshStatus);
  // The signals above report later changes only, so the first contents are filled in here, once
  // all the widgets they touch exist.
  refreshDraft();
  refreshStatus();
  refreshBanner();
}

void PhoneTab::setPromptLive(bool live) {
  promptLive_ = live;
  refreshBanner();
}

void PhoneTab::refreshBanner() {
  // Without the live prompt the visit counts as none, so turning the prompt off takes down a
  // banner that is showing.
  const std::optional<RemoteVisit> visit = promptLive_ ? tailnet_.waitingDevice() : std::nullopt;
  // The tailnet's signal also comes for other changes; the same visit keeps its banner instead of
  // getting a new one each time.
  if (visit == bannerVisit_) return;
  bannerVisit_ = visit;
  if (banner_) {
    banner_->hide();
    bannerHolder_->removeWidget(banner_);
    // Deleted from the event loop, so a handler still running inside the old banner can finish
    // first.
    banner_->deleteLater();
    banner_ = nullptr;
  }
  if (visit) {
    banner_ = new DeviceRequestBanner(server_, *visit, this);
    bannerHolder_->addWidget(banner_);
  }
}

void PhoneTab::askSignOut(QWidget* parent, std::function<void()> confirmed) {
  // Opened, not run: a nested event loop could rebuild the view whose button asked.
  auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Sign %1 out of Tailscale?").arg(words().thisComputer),
                              QStringLiteral("Sign %1 out of Tailscale?").arg(words().thisComputer), QMessageBox::NoButton,
                              parent ? parent->window() : nullptr);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // The computer's wording goes in as plain text and is never read as markup.
  box->setTextFormat(Qt::PlainText);
  box->setInformativeText(QStringLiteral("Your phone can't reach Tavernel until you sign in again."));
  QPushButton* signOut = box->addButton(QStringLiteral("Sign Out"), QMessageBox::DestructiveRole);
  QPushButton* cancel = box->addButton(QMessageBox::Cancel);
  // Cancel is both the default and the Escape button, so neither Enter nor Escape signs out by
  // accident.
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  QObject::connect(box, &QMessageBox::buttonClicked, box, [signOut, confirmed = std::move(confirmed)](QAbstractButton* b) {
    if (b == signOut) confirmed();
  });
  box->open();
}

void PhoneTab::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The callback is empty because the tab redraws on the port's changed signal, not on this call's
  // answer.
  tailnet_.refreshNet([] {});
}

void PhoneTab::refreshDraft() {
  // Text typed here has already reached the draft, so it compares equal and is left alone; setting
  // it again would throw away the cursor position and the undo history.
  if (logins_->toPlainText() != model_.draft.logins()) {
    // Without the block, filling the editor would emit textChanged and write the text back into
    // the draft it just came from.
    const QSignalBlocker block(logins_);
    logins_->setPlainText(model_.draft.logins());
  }
  // With no error for this field the message becomes empty, which clears an earlier one.
  loginsError_->setMessage(model_.draft.errorFor({QStringLiteral("auth")}).value_or(QString()));
}

void PhoneTab::refreshStatus() {
  const std::optional<NetStatus> net = tailnet_.net();
  const PhoneStatusView view = phoneStatusView(net, server_.state().kind);
  // The kind of view alone isn't enough to compare: the views also draw the address, the sign-in
  // page's presence and the busy marks. Anything new that a view draws must join this comparison,
  // or its change won't show. A null status_ lets the first call through.
  if (status_ && view == shown_ && net == shownNet_ && tailnet_.signingIn() == shownSigningIn_ &&
      startingOver_ == shownStartingOver_) {
    return;
  }
  shownStartingOver_ = startingOver_;
  shown_ = view;
  shownNet_ = net;
  shownSigningIn_ = tailnet_.signingIn();
  const KeepsFocus keeps(*window());  // a button of the old view may have the keyboard
  if (status_) {
    // Its buttons may be the ones whose click brought this change: gone from view now, deleted later.
    status_->hide();
    boxLayout_->removeWidget(status_);
    status_->deleteLater();
  }
  // The cases that dereference net rely on phoneStatusView choosing them only when there is a
  // status, and noService only when helperError is set as well.
  switch (view) {
    case PhoneStatusView::running: status_ = runningView(*net); break;
    case PhoneStatusView::signIn: status_ = signInView(*net); break;
    case PhoneStatusView::unavailable: status_ = new ErrorLine(unavailableMessage(*net), box_); break;
    case PhoneStatusView::noService: status_ = noServiceView(*net->helperError, box_); break;
    case PhoneStatusView::connecting: {
      status_ = new QWidget(box_);
      auto* row = new QHBoxLayout(status_);
      row->setContentsMargins(0, 0, 0, 0);
      row->addWidget(busyIndicator(status_));
      row->addWidget(textLabel(startingConnection, TextStyle::body, false, status_));
      row->addStretch(1);
      break;
    }
    case PhoneStatusView::notRunning:
      status_ = textLabel(QStringLiteral("Tavernel isn't running."), TextStyle::secondary, false, box_);
      break;
  }
  boxLayout_->addWidget(status_);
  // A widget made under a parent that is already visible starts out hidden, so it is shown
  // explicitly.
  status_->show();
}

// The status line is there in any case; the QR code, the link and the buttons, Sign Out among
// them, appear only once the status yields a phone address.
QWidget* PhoneTab::runningView(const NetStatus& net) {
  auto* view = new QWidget(box_);
  auto* column = new QVBoxLayout(view);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  column->addWidget(textLabel(runningLine(net), TextStyle::secondary, true, view));
  if (const std::optional<QUrl> phone = net.phoneURL()) {
    const QString address = phone->toString();
    auto* row = new QHBoxLayout;
    row->setSpacing(14);
    row->addWidget(new QRCodeView(address, 84, view), 0, Qt::AlignTop);
    auto* side = new QVBoxLayout;
    side->setSpacing(8);
    side->addWidget(textLabel(QStringLiteral("Scan this from the Tavernel iPhone app, or with the camera of any phone "
                                             "that has the Tailscale app to open it in the browser:"),
                              TextStyle::body, true, view));
    auto* linkRow = new QHBoxLayout;
    // The address as plain text on a link button that opens it: the tailnet's name is never markup.
    auto* link = new LinkButton(QString(address).replace(QLatin1Char('&'), QStringLiteral("&&")), view);
    QFont underlined = link->font();
    underlined.setUnderline(true);
    link->setFont(underlined);
    link->setAccessibleName(address);
    // The URL is copied into the handler, since net refers to a local of refreshStatus that is
    // gone by the time of a click.
    connect(link, &QPushButton::clicked, view, [url = *phone] { QDesktopServices::openUrl(url); });
    auto* copy = new QPushButton(QStringLiteral("Copy"), view);
    copy->setAutoDefault(false);
    connect(copy, &QPushButton::clicked, view, [address] { QGuiApplication::clipboard()->setText(address); });
    linkRow->addWidget(link);
    linkRow->addWidget(copy);
    linkRow->addStretch(1);
    side->addLayout(linkRow);
    auto* actions = new QHBoxLayout;
    auto* setup = new QPushButton(QStringLiteral("Phone Setup\u2026"), view);
    auto* signOut = new QPushButton(QStringLiteral("Sign Out\u2026"), view);
    setup->setAutoDefault(false);
    signOut->setAutoDefault(false);
    connect(setup, &QPushButton::clicked, view, [this] {
      // The step is set first, because the setup window opens at the step the controller holds.
      server_.setSetupStep(SetupStep::phone);
      openSetup_();
    });
    connect(signOut, &QPushButton::clicked, view, [this] {
      // Two waits lie ahead, the user's answer and then the sign-out itself, and the tab can be
      // destroyed during either, so the pointer is checked after each. A sign-out without a
      // failure clears the error line.
      confirmSignOut_(this, [self = QPointer<PhoneTab>(this)] {
        if (!self) return;
        self->tailnet_.signOut([self](std::optional<QString> failure) {
          if (self) self->error_->setMessage(failure.value_or(QString()));
        });
      });
    });
    actions->addWidget(setup);
    actions->addWidget(signOut);
    actions->addStretch(1);
    side->addLayout(actions);
    row->addLayout(side, 1);
    column->addLayout(row);
  }
  return view;
}

// Offers three ways on: the sign-in page, the setup window at its Tailscale step, and a fresh
// start under another account. The busy marks are fixed when the view is built, so each change of
// them needs a new view.
QWidget* PhoneTab::signInView(const NetStatus& net) {
  auto* view = new QWidget(box_);
  auto* column = new QVBoxLayout(view);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  auto* label = new QHBoxLayout;
  auto* icon = new QLabel(view);
  icon->setPixmap(symbolIcon(Symbol::person, palette().color(QPalette::WindowText)).pixmap(16, 16));
  label->addWidget(icon);
  label->addWidget(textLabel(QStringLiteral("Not signed in to Tailscale, so your phone can't reach Tavernel."),
                             TextStyle::body, true, view), 1);
  column->addLayout(label);
  auto* row = new QHBoxLayout;
  auto* signIn = new QPushButton(QStringLiteral("Sign In\u2026"), view);
  auto* setup = new QPushButton(QStringLiteral("Phone Setup\u2026"), view);
  signIn->setAutoDefault(false);
  setup->setAutoDefault(false);
  // There is no page to open until the status carries its address; when it arrives, the status
  // differs from the one shown and the view is rebuilt with the button enabled.
  signIn->setEnabled(net.authUrl.has_value());
  connect(signIn, &QPushButton::clicked, view, [this] { tailnet_.signIn(); });
  connect(setup, &QPushButton::clicked, view, [this] {
    server_.setSetupStep(SetupStep::tailscale);
    openSetup_();
  });
  row->addWidget(signIn);
  row->addWidget(setup);
  if (tailnet_.signingIn()) row->addWidget(busyIndicator(view));
  row->addStretch(1);
  column->addLayout(row);
  auto* again = new QPushButton(QStringLiteral("Use a Different Account\u2026"), view);
  again->setAutoDefault(false);
  again->setToolTip(QStringLiteral(
      "Tailscale says this device already exists? This logs it out so you can sign in with any account."));
  // Signing out and waiting for a new page takes up to ~10 s: busy, and not clicked twice.
  again->setEnabled(!startingOver_);
  connect(again, &QPushButton::clicked, view, [this] {
    startingOver_ = true;
    // Rebuilds at once, before the request goes out, so the new view has the button disabled and a
    // busy mark beside it. The clicked button belongs to the old view, which is only hidden here
    // and deleted later, so this handler can carry on.
    refreshStatus();
    tailnet_.signInAsNewDevice([self = QPointer<PhoneTab>(this)](std::optional<QString> failure) {
      if (!self) return;
      // Cleared on success and failure alike, and before the refresh, which would otherwise find
      // nothing changed and leave the button disabled.
      self->startingOver_ = false;
      self->error_->setMessage(failure.value_or(QString()));
      self->refreshStatus();
    });
  });
  auto* againRow = new QHBoxLayout;
  againRow->addWidget(again);
  if (startingOver_) againRow->addWidget(busyIndicator(view));
  againRow->addStretch(1);
  column->addLayout(againRow);
  return view;
}

}  // namespace tavernel
