/*
 * Runs the setup as a dialog whose view is rebuilt from the current state: refresh() builds the
 * step strip, page and button bar afresh and swaps them in, keeping focus and scroll position. The
 * current step lives in ServerController; a button sets it there, and the change signal returns to
 * stepChanged(), which rebuilds and starts a new round of polling. Saving the folders is a chain
 * of callbacks: create, read, write, restart. Callbacks that may come after the window has gone
 * check the shared alive_ flag before they touch it.
 */
#include "setup_window.hpp"

#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QSettings>
#include <QTimer>

#include <filesystem>
#include <system_error>

#include "cli_runner.hpp"
#include "default_button.hpp"
#include "device_request.hpp"
#include "error_line.hpp"
#include "focus.hpp"
#include "qr_code.hpp"
#include "screen_fit.hpp"
#include "tavernel_core/platform_words.hpp"
#include "setup_parts.hpp"
#include "tavernel_core/home_path.hpp"
#include "tavernel_core/settings_window_model.hpp"
#include "tray_menu.hpp"

namespace tavernel {

namespace {

// Dividing by 1000.0 keeps the milliseconds as a fraction: 1500 ms gives 1.5.
double nowSeconds() { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

// The per-user choice of phone, kept by the app itself, apart from the server's configuration.
QSettings appSettings() { return QSettings(QSettings::UserScope, QStringLiteral("tavernel-app"), QStringLiteral("setup")); }

// Hands the layout back through `layout` for the caller to fill. The margins are zero so that
// nested stacks don't add up their insets. With a null parent the caller has to place the widget,
// as refresh() does with the pages.
QWidget* stack(QWidget* parent, int spacing, QVBoxLayout** layout) {
  auto* w = new QWidget(parent);
  *layout = new QVBoxLayout(w);
  (*layout)->setContentsMargins(0, 0, 0, 0);
  (*layout)->setSpacing(spacing);
  return w;
}

QLabel* bigText(const QString& text, int pixels, QWidget* parent) {
  auto* label = textLabel(text, TextStyle::body, true, parent);
  QFont f = label->font();
  f.setPixelSize(pixels);
  f.setBold(true);
  label->setFont(f);
  return label;
}

QWidget* busyRow(const QString& text, QWidget* parent) {
  auto* w = new QWidget(parent);
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(busyIndicator(w));
  row->addWidget(textLabel(text, TextStyle::secondary, true, w), 1);
  return w;
}

// Keeps `target` whole in its scroll area whenever the area's view changes size (the window fitted
// to the screen once its frame is known, the user resizing it); goes with `target`.
class KeepsInView : public QObject {
 public:
  KeepsInView(QScrollArea& scroll, QWidget& target) : QObject(&target), target_(target) {
    // The viewport is watched because its size is the part that can be seen. Qt drops the filter
    // when this object is deleted, so a rebuilt page leaves no old filter behind.
    scroll.viewport()->installEventFilter(this);
  }

  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Resize) revealWhenLaidOut(target_);
    // Not consumed: the scroll area still has to handle its own resize.
    return false;
  }

 private:
  QWidget& target_;
};

// Swaps `fresh` into the place of `old` and makes `old` point to it. A null `old`, as on the first
// build, means that `fresh` goes at the end of the column.
void replace(QVBoxLayout* column, QWidget*& old, QWidget* fresh, int stretch) {
  // Taken before the removal, when the index can still be found. In the finished main column the
  // strip is at 0 and the bar at 4, and each returns to its own place.
  const int at = old ? column->indexOf(old) : column->count();
  if (old) {
    // Its focus goes first: hiding a focused control hands the focus on by Tab, and a scroll area
    // around it scrolls to wherever that lands (the rebuild puts the focus back itself).
    if (QWidget* focus = QApplication::focusWidget(); focus && old->isAncestorOf(focus)) focus->clearFocus();
    // A button of the old one may be handling its click: hidden now, deleted later.
    old->hide();
    // deleteLater() leaves the widget alive until the event loop runs, so it is taken out of the
    // layout by hand; otherwise both versions would hold a place there.
    column->removeWidget(old);
    old->deleteLater();
  }
  column->insertWidget(at, fresh, stretch);
  fresh->show();  // now, not when the layout gets to it: the focus may move into it at once
  old = fresh;
}

}  // namespace

// Sets up what outlives a rebuild, namely the outer column, the scroll area and the holder of the
// pages, and connects the signals. The two folders start as suggestions below musicDir() and
// change only through choose().
SetupWindow::SetupWindow(ServerController& server, TailnetPort& tailnet, SetupWindowParts parts, QWidget* parent)
    : QDialog(parent),
      server_(server),
      tailnet_(tailnet),
      parts_(std::move(parts)),
      inbox_(musicDir(server.paths().environment(), server.paths().home()) + QStringLiteral("/inbox")),
      library_(musicDir(server.paths().environment(), server.paths().home()) + QStringLiteral("/library")),
      phoneSince_(nowSeconds()),
      column_(new QVBoxLayout(this)),
      scroll_(new QScrollArea(this)) {
  setWindowTitle(QStringLiteral("Welcome to Tavernel"));
  // Laid out for 700 x 580; on a smaller screen the page scrolls between the steps and the buttons.
  keepOnScreen(*this, QSize(700, 580), QSize(520, 320));
  followFocusIntoView();
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  scroll_->setWidgetResizable(true);
  scroll_->setFocusPolicy(Qt::NoFocus);  // no Tab stop: Tab to a control scrolls it into view
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->viewport()->setAutoFillBackground(false);
  auto* pages = new QWidget;
  pages_ = new QVBoxLayout(pages);
  pages_->setContentsMargins(0, 0, 0, 0);
  scroll_->setWidget(pages);
  // Has to follow setWidget(), which turns the background fill of its widget on.
  pages->setAutoFillBackground(false);
  connect(&server_, &ServerController::setupStepChanged, this, &SetupWindow::stepChanged);
  connect(&server_, &ServerController::stateChanged, this, [this](const State& state) {
    // The server may report that it needs setup only after the window has opened; the window then
    // becomes a first run, with start at login on as in showEvent(). Before the first show this is
    // left to showEvent(), which reads the state itself.
    if (shown_ && state.kind == State::Kind::needsSetup && !firstRun_) {
      firstRun_ = true;
      startAtLogin_ = true;
    }
    refresh();
  });
  connect(&server_, &ServerController::settingsChanged, this, &SetupWindow::refresh);
  connect(&tailnet_, &TailnetPort::changed, this, &SetupWindow::refresh);
  // The phone page shows the waiting device only while it holds the live prompt.
  connect(&server_, &ServerController::livePromptChanged, this, [this] {
    // refresh() itself adds or drops the prompt host through followPrompts(), and a signal from
    // that must not start a second rebuild inside the first. Beyond that, a rebuild is needed only
    // when the answer differs from the one the page was built with.
    if (!building_ && promptLive() != shownLive_) refresh();
  });
  refresh();
}

SetupWindow::~SetupWindow() {
  *alive_ = false;
  // Comes before removePromptHost(): a signal sent by the removal would otherwise rebuild pages in
  // a window that is being destroyed.
  disconnect(&server_, nullptr, this, nullptr);
  if (promptHost_) server_.removePromptHost(*promptHost_);
}

void SetupWindow::followPrompts() {
  // The phone page shows a waiting device itself: while it is on screen the watcher must not also
  // open the "allow" window over its QR code. Counted from the page, not from the banner, which
  // comes only with the device (too late for the watcher's decision).
  const std::optional<NetStatus> net = tailnet_.net();
  const bool shows = isVisible() && server_.setupStep() == SetupStep::phone && net && net->phoneURL();
  // Already as wanted. followPrompts() runs on each refresh, so without this the window would
  // register a new host every time and lose the id of the one before.
  if (shows == promptHost_.has_value()) return;
  if (shows) {
    promptHost_ = server_.addPromptHost(true);
  } else {
    // The exchange empties promptHost_ before the call, so promptLive() already answers false if
    // the removal sends a signal.
    server_.removePromptHost(*std::exchange(promptHost_, std::nullopt));
  }
}

bool SetupWindow::promptLive() const { return promptHost_ && server_.promptLive(*promptHost_); }

void SetupWindow::hideEvent(QHideEvent* event) {
  QDialog::hideEvent(event);
  // The window no longer counts as visible here, so this gives up the prompt host.
  followPrompts();
}

// Read from the stored settings on each call, so the choice outlasts the window. Without a stored
// value it is false, which gives the iPhone page.
bool SetupWindow::otherPhone() const { return appSettings().value(QStringLiteral("setupOtherPhone"), false).toBool(); }

void SetupWindow::setOtherPhone(bool other) {
  appSettings().setValue(QStringLiteral("setupOtherPhone"), other);
  refresh();
}

void SetupWindow::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The choices below are made once, on the first show; showing the window again keeps the step
  // and the check box as they are.
  if (std::exchange(shown_, true)) return;
  firstRun_ = server_.state().kind == State::Kind::needsSetup;
  // A first run proposes starting at login; later the box shows whether the login item exists.
  startAtLogin_ = firstRun_ || parts_.loginItem->exists();
  const SetupStep step = stepOnOpen(server_.setupStep(), firstRun_, server_.settings());
  if (step != server_.setupStep()) {
    server_.setSetupStep(step);  // starts the poll through the change
  } else {
    // With no change of step there is no change signal to rely on, so the rebuild and the poll are
    // started directly.
    stepChanged();
  }
}

void SetupWindow::keyPressEvent(QKeyEvent* event) {
  // Escape doesn't end the setup halfway; the close button does.
  if (event->key() == Qt::Key_Escape) return event->ignore();
  QDialog::keyPressEvent(event);
}

void SetupWindow::stepChanged() {
  const std::uint64_t generation = ++pollGeneration_;  // ends the poll of the step before
  // Restarts on each arrival at the phone step; phonePage() has the last visit judged against this
  // time.
  if (server_.setupStep() == SetupStep::phone) phoneSince_ = nowSeconds();
  refresh();
  // The constructor and a hidden window need no polling; the first show gets here through
  // showEvent().
  if (shown_ && isVisible()) poll(generation);
}

// One round of polling: refresh the tailnet's status, on the phone step also ask for the last
// remote visit, then arrange the next round. The next one is timed from the answer, not from the
// question, so slow answers don't pile up. It stops by itself when the step has changed, the
// window is hidden or the step has nothing to wait for.
void SetupWindow::poll(std::uint64_t generation) {
  const SetupStep step = server_.setupStep();
  if (generation != pollGeneration_ || !isVisible()) return;
  if (step != SetupStep::tailscale && step != SetupStep::phone) return;
  ++polls_;
  // `alive` is a copy of the shared pointer, so the flag can still be read after the window and
  // its member have gone.
  const auto again = [this, generation, alive = alive_] {
    if (!*alive) return;
    // Seconds to whole milliseconds: 2 becomes 2000. The window is the timer's context, so Qt
    // drops the call when the window is deleted and the inner lambda needs no alive check.
    QTimer::singleShot(std::chrono::milliseconds(static_cast<int>(parts_.pollSeconds * 1000)), this,
                       [this, generation] { poll(generation); });
  };
  tailnet_.refreshNet([this, generation, again, alive = alive_] {
    // The flag is tested first because pollGeneration_ is a member. An answer that belongs to an
    // earlier generation ends its chain here; stepChanged() has already dealt with the polling for
    // the new step.
    if (!*alive || generation != pollGeneration_) return;
    // Off the phone step, or before the server's settings are known, the visit isn't asked for,
    // but the chain goes on.
    if (server_.setupStep() != SetupStep::phone || !server_.settings()) return again();
    tailnet_.lastRemoteVisit([this, generation, again, alive](std::optional<RemoteVisit> visit) {
      if (!*alive || generation != pollGeneration_) return;
      // Rebuilds only on a new visit. Otherwise every round would replace the page under the user.
      if (visit != visit_) {
        visit_ = std::move(visit);
        refresh();
      }
      again();
    });
  });
}

// Creates both folders, then reads the configuration, and writeSettings() goes on from there.
// saving_ stays true across the whole chain and is cleared on each way out, since it holds the
// buttons back meanwhile.
void SetupWindow::saveFolders() {
  saving_ = true;
  folderError_.reset();
  refresh();
  for (const QString& path : {inbox_, library_}) {
    std::error_code ec;
    // "~" means nothing to std::filesystem, which would create a folder of that name, so the home
    // folder is filled in first.
    const std::filesystem::path dir(QFile::encodeName(homePath::expand(path, server_.paths().home())).toStdString());
    std::filesystem::create_directories(dir, ec);
    // Asked separately, so that a plain file at the path counts as a failure even if
    // create_directories() reports none.
    if (!ec && !std::filesystem::is_directory(dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) {
      // The first failure ends the save before any setting is written. An inbox already created
      // stays when the library fails; a second try simply finds it there.
      folderError_ = couldNotCreate(path, QString::fromStdString(ec.message()));
      saving_ = false;
      refresh();
      return;
    }
  }
  // The file as it is now: after a first save it may have gained logins (the owner's, added by the
  // server) and entries that a second save must keep.
  MorvelCLI::settings(server_.paths(), this, [this, alive = alive_](std::variant<ConfigSettings, CLIError> read) {
    if (!*alive) return;
    const auto* fresh = std::get_if<ConfigSettings>(&read);
    // When the file can't be read, the settings the server controller last knew stand in; these
    // may be absent too, and firstSettings() then gets nullopt.
    writeSettings(fresh ? std::optional(*fresh) : server_.settings());
  });
}

// Second half of the save: works out the update, writes it and restarts the server. The step moves
// on only after the restart has called back; a failed write leaves the user on the folders page
// with the message.
void SetupWindow::writeSettings(const std::optional<ConfigSettings>& current) {
  const auto& env = server_.paths().environment();
  // Presence is what counts: a variable that is set but empty gives an empty string, while an
  // unset one gives nullopt.
  const std::optional<QString> bind = env.contains(QStringLiteral("MORVEL_SETUP_BIND"))
                                          ? std::optional(env.value(QStringLiteral("MORVEL_SETUP_BIND")))
                                          : std::nullopt;
  const SettingsUpdate update = firstSettings(inbox_, library_, bind, current);
  MorvelCLI::save(server_.paths(), update, this, [this, alive = alive_](std::optional<CLIError> error) {
    if (!*alive) return;
    if (error) {
      folderError_ = error->message;
      saving_ = false;
      refresh();
      return;
    }
    // The server is captured by reference of its own because `this` may be gone by then; the
    // controller has to outlive the callback. With the window still open, the new step is first
    // built while saving_ is true, and the refresh() below then frees its buttons.
    server_.restart([&server = server_, this, alive] {
      server.setSetupStep(SetupStep::tailscale);  // the step moves on even when the window is gone
      if (!*alive) return;
      saving_ = false;
      refresh();
    });
  });
}

void SetupWindow::finish(bool open) {
  // The check box only sets startAtLogin_; the login item itself is changed here, and only when
  // the wish differs from what exists.
  if (startAtLogin_ != parts_.loginItem->exists()) LoginItem::setEnabled(*parts_.loginItem, parts_.program, startAtLogin_);
  if (open) {
    // Without a local address nothing is opened and the window just closes.
    if (const auto url = server_.localURL()) parts_.openURL(*url);
  }
  close();
}

void SetupWindow::act(SetupAction action) {
  switch (action) {
    case SetupAction::none: break;
    case SetupAction::getStarted: server_.setSetupStep(SetupStep::folders); break;
    case SetupAction::saveFolders: saveFolders(); break;
    case SetupAction::skip: server_.setSetupStep(SetupStep::done); break;
    case SetupAction::toPhone: server_.setSetupStep(SetupStep::phone); break;
    case SetupAction::toDone: server_.setSetupStep(SetupStep::done); break;
    case SetupAction::close: finish(false); break;
    case SetupAction::openTavernel: finish(true); break;
  }
}

// Finds a bar button by its exact text, in the bar as last built. The result doesn't outlast the
// next refresh(), which replaces the bar.
QPushButton* SetupWindow::button(const QString& text) const {
  if (!bar_) return nullptr;
  for (QPushButton* b : bar_->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

// The pointer to member lets one function serve both folders: foldersPage() passes inbox_ or
// library_, and the answer is written back to the same one.
void SetupWindow::choose(QString SetupWindow::*path) {
  // The page (and the button that asked) may be rebuilt while the chooser shows.
  parts_.pick(this, this->*path, [self = QPointer<SetupWindow>(this), path](const QString& chosen) {
    if (!self) return;
    if (!homePath::isValidText(chosen)) {
      // A path that is turned down leaves the former one in place and shows the reason on the
      // page.
      self->folderError_ = badPathText;
    } else {
      // Kept in the short form that the card shows; saveFolders() expands it again.
      self->*path = homePath::abbreviate(chosen, self->server_.paths().home());
    }
    self->refresh();
  });
}

// Picks where the focus belongs on a page: the default button if it can be pressed, else the first
// Tab stop of the page, else that of the bar. Null when none of them exists, for instance before
// the first build.
QWidget* SetupWindow::focusTarget() {
  for (QPushButton* b : bar_ ? bar_->findChildren<QPushButton*>() : QList<QPushButton*>())
    if (b->isDefault() && b->isEnabled()) return b;
  if (QWidget* first = page_ ? firstTabStop(*this, *page_) : nullptr) return first;
  return bar_ ? firstTabStop(*this, *bar_) : nullptr;
}

// Rebuilds the strip, page and bar for the current step. What it needs to know about the old page
// is read first, then the parts are replaced, and scroll position and focus are settled last, once
// the new controls exist.
void SetupWindow::refresh() {
  const QScopedValueRollback building(building_, true);
  const SetupStep step = server_.setupStep();
  // The window places the focus on a new page, and places it again on every rebuild while it is
  // still where the window put it: a first control that comes after the page (Sign In once the
  // tailnet's status arrives) takes it from the stand-in. Once the user has moved it, a rebuild
  // (Sign In pressed with Space, say) keeps it on their control, or on the target when that went.
  // Either way the view stays where the user scrolled it: a rebuild moves no focus of its own.
  const bool placing = builtStep_ != step || !focusWidget() || focusWidget() == placed_;
  const bool newPage = builtStep_ != step;
  // Made before the first replace(), which clears the focus of what it removes.
  std::optional<KeepsFocus> keeps(std::in_place, *this, [this] { return focusTarget(); });
  // Read while the old page is still there; a new step starts at the top.
  const int scrolled = builtStep_ == step ? scroll_->verticalScrollBar()->value() : 0;
  // Tells a code that has just come from one that was already there, so that later rebuilds don't
  // scroll back to it each time.
  const bool hadCode = builtStep_ == step && page_ && page_->findChild<QRCodeView*>();
  // Comes before the pages are built: the prompt host decides promptLive(), and phonePage() uses
  // shownLive_ to choose between the banner and the other lines.
  followPrompts();
  shownLive_ = promptLive();
  auto* strip = new QWidget(this);
  auto* stripRow = new QVBoxLayout(strip);
  stripRow->setContentsMargins(28, 16, 28, 16);
  stripRow->addWidget(new StepStrip(setupSteps(firstRun_), step, strip));
  replace(column_, strip_, strip, 0);
  // True on the first build only, when the strip is alone. Later replace() keeps the number of
  // items, so the column stays strip, rule, scroll area, rule, bar.
  if (column_->count() == 1) column_->addWidget(horizontalRule(this));

  auto* page = new QWidget(this);
  auto* pageColumn = new QVBoxLayout(page);
  pageColumn->setContentsMargins(28, 28, 28, 28);
  QWidget* content = nullptr;
  switch (step) {
    case SetupStep::welcome: content = welcomePage(); break;
    case SetupStep::folders: content = foldersPage(); break;
    case SetupStep::tailscale: content = tailscalePage(); break;
    case SetupStep::phone: content = phonePage(); break;
    case SetupStep::done: content = donePage(); break;
  }
  content->setParent(page);
  pageColumn->addWidget(content);
  replace(pages_, page_, page, 1);
  // Again the first build only: strip and rule are in, and the bar goes in below these two.
  if (column_->count() == 2) {
    column_->addWidget(scroll_, 1);
    column_->addWidget(horizontalRule(this));
  }

  auto* bar = new QWidget(this);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(28, 14, 28, 14);
  row->setSpacing(12);
  QList<QWidget*> order;
  if (const auto back = backTarget(step, firstRun_)) {
    auto* b = new QPushButton(QStringLiteral("Back"), bar);
    b->setAutoDefault(false);
    // Locked during a save, whose end moves the step itself.
    b->setEnabled(!saving_);
    connect(b, &QPushButton::clicked, this, [this, target = *back] { server_.setSetupStep(target); });
    row->addWidget(b);
  }
  row->addStretch(1);
  if (step == SetupStep::folders && saving_) row->addWidget(busyIndicator(bar));
  SetupBarInput in;
  in.step = step;
  in.saving = saving_;
  in.inbox = inbox_;
  in.library = library_;
  in.net = tailnet_.net();
  in.hasLocalURL = server_.localURL().has_value();
  for (const SetupButton& spec : setupButtons(in)) {
    auto* b = spec.primary ? new FocusRingButton(spec.text, bar) : new QPushButton(spec.text, bar);
    b->setEnabled(spec.enabled);
    // Qt makes push buttons in a dialog auto-default, so a focused one would take over Enter; only
    // makeDefaultButton() gives out that role here.
    b->setAutoDefault(false);
    if (spec.primary) {
      // The cast holds because a primary button was created as a FocusRingButton just above.
      makeDefaultButton(*static_cast<FocusRingButton*>(b), *this);
      giveRoom(b);
    }
    // The action is copied, as `spec` goes with the loop.
    connect(b, &QPushButton::clicked, this, [this, action = spec.action] { act(action); });
    row->addWidget(b);
  }
  replace(column_, bar_, bar, 0);
  // Set only now: the comparisons above need the step of the page that was replaced.
  builtStep_ = step;
  QRCodeView* code = page_->findChild<QRCodeView*>();
  if (code) new KeepsInView(*scroll_, *code);
  if (code && !hadCode) {
    // A code that comes (with the page, or with the phone's address) shows whole at once: where
    // the page is taller than the window, the part above it gives way.
    revealWhenLaidOut(*code);
  } else if (scrolled > 0) {  // kept where the user scrolled while the page is the same one

    // Set twice because the new page may not be laid out yet. If the bar's range is still 0, a
    // position of 120 is cut to 0 here, and the call from the event loop puts it back to 120 once
    // the range has grown.
    scroll_->verticalScrollBar()->setValue(scrolled);
    QTimer::singleShot(0, scroll_, [bar = QPointer<QScrollBar>(scroll_->verticalScrollBar()), scrolled] {
      if (bar) bar->setValue(scrolled);
    });
  }
  if (placing) {
    // Remembered so that the next rebuild can tell whether the focus is still where the window put
    // it.
    placed_ = focusTarget();
    keeps->placeOn(placed_, newPage);
  }
  keeps.reset();
}

QWidget* SetupWindow::welcomePage() {
  QVBoxLayout* column = nullptr;
  QWidget* w = stack(nullptr, 18, &column);
  column->addStretch(1);
  auto* icon = new QLabel(w);
  // Drawn at the screen's own resolution: at a pixel ratio of 2 the scale is 2 * 88 / 18, about
  // 9.8, so 18 units become 176 device pixels for the label of 88.
  icon->setPixmap(menuIcon(true, devicePixelRatioF() * 88.0 / 18.0, accentColor(w)));
  icon->setFixedSize(88, 88);
  icon->setScaledContents(true);
  column->addWidget(icon);
  column->addWidget(bigText(QStringLiteral("Welcome to Tavernel"), 30, w));
  auto* intro = textLabel(QStringLiteral("Tavernel helps you work through new downloads: keep the good tracks, tag them "
                                         "with a genre and an energy level, and have them ready in Rekordbox. From %1, "
                                         "or from your phone.").arg(words().thisComputer),
                          TextStyle::title3, true, w);
  applyStyle(intro, TextStyle::secondary);
  // Set again after applyStyle(), so that the text has the secondary look but the title3 size.
  intro->setFont(fontOf(TextStyle::title3, w));
  column->addWidget(intro);
  column->addWidget(textLabel(
      QStringLiteral("Setup takes a couple of minutes: choose your folders, then connect your phone if you like."),
      TextStyle::secondary, true, w));
  column->addStretch(1);
  return w;
}

QWidget* SetupWindow::foldersPage() {
  QVBoxLayout* column = nullptr;
  QWidget* w = stack(nullptr, 18, &column);
  const QString home = server_.paths().home();
  column->addWidget(pageTitle(QStringLiteral("Where your music lives"),
                              QStringLiteral("Use these folders, or choose your own. Folders that don't exist yet are created."), w));
  // The callbacks name the member, not its present value, so a later click starts from whatever
  // path is set by then.
  column->addWidget(folderChoice(Symbol::trayDown, QStringLiteral("Inbox"),
                                 QStringLiteral("New downloads land here. Tavernel never changes these files: the tracks "
                                                "you keep are copied to the Library."),
                                 inbox_, home, [this] { choose(&SetupWindow::inbox_); }, w));
  column->addWidget(folderChoice(Symbol::stack, QStringLiteral("Library"),
                                 QStringLiteral("The tracks you keep, in a folder per day (like 20261019). Tavernel writes "
                                                "the genre and energy into these files."),
                                 library_, home, [this] { choose(&SetupWindow::library_); }, w));
  // One line serves both cards, for a path that was turned down, a folder that couldn't be created
  // and settings that couldn't be written.
  if (folderError_) column->addWidget(new ErrorLine(*folderError_, w));
  column->addStretch(1);
  return w;
}

// Shows sign-in as a single step card whose content follows the tailnet's state. It is built from
// a fresh tailnet_.net() on each refresh, so the page moves on by itself as the polls bring news.
QWidget* SetupWindow::tailscalePage() {
  QVBoxLayout* column = nullptr;
  QWidget* w = stack(nullptr, 16, &column);
  column->addWidget(pageTitle(
      QStringLiteral("Connect your phone"),
      words().tailnetIntro, w));
  const std::optional<NetStatus> net = tailnet_.net();
  const bool in = signedIn(net);
  const bool noService = net && net->state != QLatin1String("running") && noTailnetService(*net);
  QVBoxLayout* steps = nullptr;
  QWidget* content = stack(nullptr, 8, &steps);
  // The order of the cases matters. A sign-in is offered only once its address has come;
  // "needs-login" without one falls through and, unless the service is missing, ends at the
  // waiting line.
  if (net && net->state == QLatin1String("needs-login") && net->authUrl) {
    steps->addWidget(textLabel(QStringLiteral("Sign in with Apple, Google, Microsoft or GitHub. No Tailscale account? "
                                              "That makes a free one."),
                               TextStyle::secondary, true, content));
    auto* row = new QHBoxLayout;
    auto* signIn = new QPushButton(QStringLiteral("Sign In\u2026"), content);
    signIn->setAutoDefault(false);
    connect(signIn, &QPushButton::clicked, this, [this] { tailnet_.signIn(); });
    row->addWidget(signIn);
    // The button stays usable beside this, so a sign-in that was broken off can be started again.
    if (tailnet_.signingIn()) {
      row->addWidget(busyIndicator(content));
      row->addWidget(textLabel(QStringLiteral("Tavernel comes back here once you've signed in."), TextStyle::secondary,
                               true, content), 1);
    }
    row->addStretch(1);
    steps->addLayout(row);
    auto* again = new QHBoxLayout;
    again->setSpacing(4);
    auto* question = textLabel(QStringLiteral("Tailscale says this device already exists?"), TextStyle::callout, false, content);
    applyStyle(question, TextStyle::secondary);
    again->addWidget(question);
    auto* link = new LinkButton(QStringLiteral("Use a Different Account"), content);
    // Locked until the answer comes, so that only one fresh start runs at a time.
    link->setEnabled(!startingOver_);
    connect(link, &QPushButton::clicked, this, [this] {
      startingOver_ = true;
      // Replaces the very link whose click is being handled. replace() deletes it later, not at
      // once, so this lambda can go on to the call below.
      refresh();
      tailnet_.signInAsNewDevice([this, alive = alive_](std::optional<QString> failure) {
        if (!*alive) return;
        // An answer without a failure also clears the message of an earlier try.
        startOverError_ = std::move(failure);
        startingOver_ = false;
        refresh();
      });
    });
    again->addWidget(link);
    if (startingOver_) again->addWidget(busyIndicator(content));
    again->addStretch(1);
    steps->addLayout(again);
    if (startOverError_) steps->addWidget(new ErrorLine(*startOverError_, content));
  } else if (net && net->state == QLatin1String("unavailable")) {
    steps->addWidget(new ErrorLine(unavailableMessage(*net), content));
  } else if (noService) {
    // helperError is read unchecked, so noTailnetService() may be true only when it is set.
    steps->addWidget(noServiceView(*net->helperError, content));
  } else {
    steps->addWidget(busyRow(server_.state().kind == State::Kind::running ? QStringLiteral("Starting the connection\u2026")
                                                                        : QStringLiteral("Waiting for Tavernel to start\u2026"),
                             content));
  }
  // (A missing service's restarts say nothing the lines above don't.)
  if (net && net->error && net->state != QLatin1String("unavailable") && !noService)
    steps->addWidget(new ErrorLine(*net->error, content));
  // `content` has no parent, so the unique_ptr is its one owner until checkRow() takes it in or
  // drops it. Once signed in the step is done and inactive, and only its title remains.
  column->addWidget(checkRow(1, signedInTitle(net, in), in, !in, std::unique_ptr<QWidget>(content), w));
  if (in && net->name) {
    auto* row = new QHBoxLayout;
    auto* icon = new QLabel(w);
    icon->setPixmap(symbolIcon(Symbol::network, palette().color(QPalette::WindowText)).pixmap(16, 16));
    row->addWidget(icon);
    row->addWidget(textLabel(thisComputerLine(*net->name), TextStyle::secondary, true, w), 1);
    column->addLayout(row);
  }
  column->addStretch(1);
  return w;
}

// Lays out the code and the instructions beside it, in one of two versions: `other` is the way
// through the browser with the Tailscale app, otherwise the way through the iPhone app. Both show
// the same code, made from the phone address.
QWidget* SetupWindow::phoneSteps(const QUrl& phone, bool other) {
  QVBoxLayout* column = nullptr;
  QWidget* w = stack(nullptr, 16, &column);
  const QString address = phone.toString();
  const QString account = accountName(tailnet_.net());
  if (other) {
    column->addWidget(pageTitle(QStringLiteral("Open Tavernel on your phone"),
                                QStringLiteral("On an Android phone, or any other phone or tablet, Tavernel opens in the "
                                               "browser. The free Tailscale app connects it to %1.").arg(words().thisComputer),
                                w));
  } else {
    column->addWidget(pageTitle(QStringLiteral("Open Tavernel on your iPhone"),
                                QStringLiteral("In the Tavernel app on your iPhone, tap Scan the QR code and point it here."), w));
  }
  auto* row = new QHBoxLayout;
  row->setSpacing(18);
  row->addWidget(new QRCodeView(address, 160, w), 0, Qt::AlignTop);
  QVBoxLayout* side = nullptr;
  QWidget* sideWidget = stack(w, other ? 12 : 10, &side);
  const auto callout = [&](const QString& text) { return textLabel(text, TextStyle::callout, true, sideWidget); };
  auto* link = new LinkButton(other ? QStringLiteral("I have an iPhone") : QStringLiteral("I don't have an iPhone"), sideWidget);
  // Flips the stored choice. setOtherPhone() then rebuilds the page, which reads the choice back
  // and shows the other version.
  connect(link, &QPushButton::clicked, this, [this, other] { setOtherPhone(!other); });
  if (other) {
    side->addWidget(numberedStep(1, QStringLiteral("Install Tailscale on your phone: search for Tailscale in Google Play "
                                                   "(or your phone's app store)."),
                                 sideWidget));
    side->addWidget(numberedStep(2,
                                 QStringLiteral("Open it and sign in with the same account as %1 (").arg(words().thisComputer) + account +
                                     QStringLiteral("). Allow the VPN connection when it asks."),
                                 sideWidget));
    side->addWidget(numberedStep(3, QStringLiteral("Point the phone's camera at this code and open the link."), sideWidget));
    auto* typed = callout(QStringLiteral("Or type this in the phone's browser: ") + address);
    applyStyle(typed, TextStyle::tertiary);
    typed->setFont(fontOf(TextStyle::callout, sideWidget));
    // Lets the address be selected and copied, with the mouse or from the keyboard.
    typed->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    side->addWidget(typed);
  } else {
    side->addWidget(callout(QStringLiteral("Then sign in with the same account as %1 (").arg(words().thisComputer) + account +
                            QStringLiteral("). Tavernel opens by itself.")));
    auto* note = callout(QStringLiteral("The phone doesn't need the Tailscale app: it's built into Tavernel too."));
    applyStyle(note, TextStyle::secondary);
    note->setFont(fontOf(TextStyle::callout, sideWidget));
    side->addWidget(note);
  }
  side->addSpacing(4);
  side->addWidget(link, 0, Qt::AlignLeft);
  side->addStretch(1);
  row->addWidget(sideWidget, 1);
  column->addLayout(row);
  return w;
}

// Without a phone address there is nothing to scan, so the page offers only the way back to the
// sign-in step. With one it shows the code and, below it, a single status line: a waiting device
// comes before a visit that counts, and the waiting text comes last.
QWidget* SetupWindow::phonePage() {
  QVBoxLayout* column = nullptr;
  QWidget* w = stack(nullptr, 16, &column);
  const std::optional<NetStatus> net = tailnet_.net();
  const std::optional<QUrl> phone = net ? net->phoneURL() : std::nullopt;
  const bool other = otherPhone();
  if (!phone) {
    column->addWidget(pageTitle(other ? QStringLiteral("Open Tavernel on your phone") : QStringLiteral("Open Tavernel on your iPhone"),
                                QStringLiteral("Sign in to Tailscale first."), w));
    auto* back = new QPushButton(QStringLiteral("Back to Tailscale"), w);
    back->setAutoDefault(false);
    connect(back, &QPushButton::clicked, this, [this] { server_.setSetupStep(SetupStep::tailscale); });
    column->addWidget(back, 0, Qt::AlignLeft);
    column->addStretch(1);
    return w;
  }
  QWidget* steps = phoneSteps(*phone, other);
  steps->setParent(w);
  column->addWidget(steps);
  column->addStretch(1);
  if (const auto waiting = shownLive_ ? tailnet_.waitingDevice() : std::nullopt) {
    // Counted for the whole page (see followPrompts), not only while this banner shows.
    column->addWidget(new DeviceRequestBanner(server_, *waiting, w));
  } else if (visitCounts(visit_, phoneSince_)) {
    auto* row = new QHBoxLayout;
    auto* icon = new QLabel(w);
    icon->setPixmap(symbolIcon(Symbol::checkmarkCircle, greenColor()).pixmap(16, 16));
    row->addWidget(icon);
    // visit_ is read unchecked, which relies on visitCounts() being false while there is no visit.
    row->addWidget(textLabel(QStringLiteral("Your ") + visit_->device() + QStringLiteral(" opened Tavernel."),
                             TextStyle::headline, true, w), 1);
    column->addLayout(row);
  } else {
    column->addWidget(busyRow(QStringLiteral("Waiting for your phone\u2026"), w));
  }
  return w;
}

QWidget* SetupWindow::donePage() {
  QVBoxLayout* column = nullptr;
  QWidget* w = stack(nullptr, 18, &column);
  column->addStretch(1);
  auto* check = new QLabel(w);
  check->setPixmap(symbolIcon(Symbol::checkmarkCircle, greenColor(), 52).pixmap(52, 52));
  column->addWidget(check);
  column->addWidget(bigText(QStringLiteral("Tavernel is ready"), 30, w));
  const std::optional<NetStatus> net = tailnet_.net();
  const bool phone = net && net->phoneURL().has_value();
  // Without an appPlace callback the app is taken to be in the tray.
  const AppPlace place = parts_.appPlace ? parts_.appPlace() : AppPlace::tray;
  const bool inTray = place == AppPlace::tray;
  auto* summary = textLabel(doneSummary(phone, otherPhone(), place), TextStyle::secondary, true, w);
  summary->setFont(fontOf(TextStyle::title3, w));
  column->addWidget(summary);
  if (!phone) {
    // Without a tray the entries are buttons of the small window that stands in for its menu.
    column->addWidget(textLabel(QStringLiteral("You can connect your phone later: choose Set Up Phone\u2026 in the Tavernel %1.")
                                    .arg(inTray ? QStringLiteral("menu") : QStringLiteral("window")),
                                TextStyle::secondary, true, w));
  }
  column->addSpacing(6);
  auto* startAtLogin = new QCheckBox(QStringLiteral("Start Tavernel when I log in"), w);
  startAtLogin->setChecked(startAtLogin_);
  // Kept in the window, not in the check box: a refresh builds a new box and would lose the user's
  // choice. finish() acts on it.
  connect(startAtLogin, &QCheckBox::toggled, this, [this](bool on) { startAtLogin_ = on; });
  column->addWidget(startAtLogin);
  column->addStretch(1);
  return w;
}

}  // namespace tavernel
