/*
 * Shows the login switch, the server's state and a few buttons, and keeps them in step with what
 * lies behind them. The switch writes the login item at once through LoginItem::setEnabled, and a
 * failure puts the box back to what is stored. The server part only reads: both of the
 * controller's signals lead to refreshState, which works out the state, failure and address lines
 * from scratch.
 */
#include "general_tab.hpp"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QUrl>
#include <QVBoxLayout>

#include "show_log.hpp"
#include "tavernel_core/settings_window_model.hpp"
#include "window_parts.hpp"

#ifndef TAVERNEL_VERSION
// Lets the file compile when the build passes no version.
#define TAVERNEL_VERSION ""
#endif

namespace tavernel {

// The state widgets start without a parent and get one when their box's layout takes them in. The
// failure line starts with an empty message and so stays hidden until then, instead of opening as
// a window.
GeneralTab::GeneralTab(ServerController& server, LoginItemStore& loginItem, QString program, OpenWithDesktop open,
                       QWidget* parent)
    : QWidget(parent),
      server_(server),
      loginItem_(loginItem),
      program_(std::move(program)),
      open_(std::move(open)),
      startAtLogin_(new QCheckBox(QStringLiteral("Start Tavernel when you log in"), this)),
      otherCopyRow_(new QWidget(this)),
      otherCopy_(new QLabel(otherCopyRow_)),
      useThisCopy_(new QPushButton(QStringLiteral("Use This Copy"), otherCopyRow_)),
      error_(new ErrorLine(QString(), this)),
      state_(new QLabel),
      failure_(new ErrorLine),
      listening_(textLabel(QString(), TextStyle::secondary, false, nullptr)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(14);

  // Set before the signal is connected, so that showing the stored value doesn't write the login
  // item again.
  startAtLogin_->setChecked(loginItem_.exists());
  connect(startAtLogin_, &QCheckBox::toggled, this, &GeneralTab::switched);
  column->addWidget(startAtLogin_);

  auto* otherRow = new QHBoxLayout(otherCopyRow_);
  otherRow->setContentsMargins(0, 0, 0, 0);
  otherCopy_->setTextFormat(Qt::PlainText);
  otherCopy_->setWordWrap(true);
  QPalette orange = otherCopy_->palette();
  orange.setColor(QPalette::WindowText, QColor(0xc9, 0x6a, 0x00));
  otherCopy_->setPalette(orange);
  useThisCopy_->setAutoDefault(false);
  otherRow->addWidget(otherCopy_, 1);
  otherRow->addWidget(useThisCopy_);
  connect(useThisCopy_, &QPushButton::clicked, this, [this] {
    // Calls setEnabled directly, because ticking a box that is ticked already sends no toggled
    // signal.
    error_->setMessage(LoginItem::setEnabled(loginItem_, program_, true).value_or(QString()));
    refreshOtherCopy();
  });
  column->addWidget(otherCopyRow_);
  column->addWidget(error_);

  auto* box = new QGroupBox(this);
  auto* boxColumn = new QVBoxLayout(box);
  boxColumn->setContentsMargins(6, 6, 6, 6);
  boxColumn->setSpacing(6);
  state_->setTextFormat(Qt::PlainText);
  boxColumn->addWidget(state_);
  boxColumn->addWidget(failure_);
  boxColumn->addWidget(listening_);
  column->addWidget(box);

  auto* buttons = new QHBoxLayout;
  auto* openConfig = new QPushButton(QStringLiteral("Open Config Folder"), this);
  auto* log = new QPushButton(QStringLiteral("Show Log"), this);
  openConfig->setAutoDefault(false);
  log->setAutoDefault(false);
  buttons->addWidget(openConfig);
  buttons->addWidget(log);
  buttons->addStretch(1);
  column->addLayout(buttons);
  connect(openConfig, &QPushButton::clicked, this,
          [this] {
            // The opener may be empty; calling an empty std::function would throw.
            if (open_) open_(QUrl::fromLocalFile(server_.paths().configDir()), OpenTarget::configFolder);
          });
  connect(log, &QPushButton::clicked, this, [this] { showLog(server_.paths().logFile(), open_); });

  column->addWidget(textLabel(
      QStringLiteral("Genres, energy levels and labels are in Tavernel's Settings page in the browser."),
      TextStyle::callout, true, this));
  // Takes the layout's last item, which must be the label added just above: a stretch or another
  // kind of widget added in between would break the cast.
  applyStyle(static_cast<QLabel*>(column->itemAt(column->count() - 1)->widget()), TextStyle::secondary);
  column->addStretch(1);
  column->addWidget(textLabel(versionLine(QStringLiteral(TAVERNEL_VERSION)), TextStyle::caption, false, this));

  // The address line depends on both the state and the settings, so a change of either redraws it.
  connect(&server_, &ServerController::stateChanged, this, &GeneralTab::refreshState);
  connect(&server_, &ServerController::settingsChanged, this, &GeneralTab::refreshState);
  refreshState();
  refreshOtherCopy();
}

void GeneralTab::switched(bool on) {
  const std::optional<QString> failure = LoginItem::setEnabled(loginItem_, program_, on);
  error_->setMessage(failure.value_or(QString()));
  if (failure) {
    // Back to what the file says, without calling setEnabled again: that would clear the error.
    const QSignalBlocker block(startAtLogin_);
    startAtLogin_->setChecked(loginItem_.exists());
  }
  // Runs after the box may have been put back, since the line about another copy depends on
  // whether it is ticked.
  refreshOtherCopy();
}

void GeneralTab::refreshOtherCopy() {
  const auto line = otherCopyLine(startAtLogin_->isChecked(), loginItem_.target(), program_);
  otherCopy_->setText(line.value_or(QString()));
  // Hiding the whole row takes the button away together with the text.
  otherCopyRow_->setVisible(line.has_value());
}

void GeneralTab::refreshState() {
  const State& state = server_.state();
  state_->setText(state.displayText());
  // Any state but failed passes an empty message, which hides the line, so an old failure doesn't
  // stay once the server runs again.
  failure_->setMessage(state.kind == State::Kind::failed ? state.message : QString());
  const auto& settings = server_.settings();
  // Only a running server listens: a failed or stopped one doesn't.
  const bool listening = settings && state.kind == State::Kind::running;
  // The settings may be absent; the test above makes sure that bind is read only when they are
  // there.
  listening_->setText(listening ? QStringLiteral("Listening on ") + settings->bind : QString());
  listening_->setVisible(listening);
}

}  // namespace tavernel
