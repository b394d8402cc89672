#include "settings_window.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QFileDialog>
#include <QKeyEvent>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTabBar>
#include <QTest>
#include <QToolButton>

#include <filesystem>
#include <fstream>

#include "morvel_core/platform_words.hpp"
#include "qr_code.hpp"
#include "support/app_home.hpp"
#include "tavernel_core/settings_merge.hpp"
#include "support/qt_print.hpp"
#include "support/qt_wait.hpp"
#include "ui_support.hpp"
#include "window_support.hpp"

using namespace tavernel;

namespace {

using tavernel_test::settle;
using tavernel_test::showsText;

QPushButton* button(QWidget& w, const QString& text) { return tavernel_test::visibleButton(w, text); }

struct Fixture {
  tavernel_test::AppHome h;
  Paths paths{h.env(), QString()};
  ServerController server{paths};
  tavernel_test::FakeTailnet tailnet;
  tavernel_test::MemoryLoginItem loginItem;
  tavernel_test::ListPicker picks;
  QStringList opened;
  std::unique_ptr<SettingsWindow> window;

  explicit Fixture(std::optional<QString> loginTarget = std::nullopt) {
    loginItem.program = std::move(loginTarget);
    SettingsWindowParts parts;
    parts.pick = picks.picker();
    parts.confirmSignOut = [](QWidget*, const std::function<void()>& confirmed) { confirmed(); };
    parts.openWindow = [this](const QString& id) { opened << id; };
    parts.loginItem = &loginItem;
    parts.program = QStringLiteral("/usr/bin/tavernel");
    window = std::make_unique<SettingsWindow>(server, tailnet, std::move(parts));
  }

  ConfigSettings settings() const {
    std::filesystem::create_directories(h.dir / "In");
    ConfigSettings s;
    s.exists = true;
    s.bind = QStringLiteral("127.0.0.1:8686");
    s.folders = {{QStringLiteral("Inbox"), QStringLiteral("inbox"), h.home + QStringLiteral("/In"), true, 60},
                 {QStringLiteral("Library"), QStringLiteral("library"), QStringLiteral("/nowhere/Library"), false, 10}};
    s.keepTo = QStringLiteral("Library");
    s.allowedLogins = {QStringLiteral("dj@example.com")};
    return s;
  }

  // Shows the window and waits for its own `settings get` (no config.toml here) to answer.
  void show() {
    window->show();
    EXPECT_TRUE(tavernel_test::pumpUntil([this] { return window->loaded(); }));
  }

  void shot(const QString& name, const char* scale) {
    settle();
    EXPECT_TRUE(tavernel_test::saveScreenshot(*window, QStringLiteral("settings-") + name + QStringLiteral("-x") +
                                                           QString::fromUtf8(scale)));
  }
};

void allTabs(const char* scale) {
  tavernel_test::WidgetsApp widgets;
  Fixture f(QStringLiteral("/opt/old/tavernel"));  // start at login opens another copy
  f.show();
  EXPECT_EQ(f.window->size(), QSize(640, 500));
  f.window->model().draft.load(f.settings());
  settle();
  FoldersTab& folders = *f.window->folders();
  ASSERT_EQ(folders.rows().size(), 2u);
  EXPECT_FALSE(folders.rows()[0]->notFound()->isVisible());
  EXPECT_TRUE(folders.rows()[1]->notFound()->isVisible());
  EXPECT_EQ(folders.rows()[0]->path()->fullText(), QStringLiteral("~/In"));  // the home as "~"
  EXPECT_EQ(folders.keepTo()->currentText(), QStringLiteral("Library"));
  f.shot(QStringLiteral("folders"), scale);

  // Errors below the list and below the picker; the bar keeps its hint.
  ConfigSettings withError = f.settings();
  withError.error = CLIError{QStringLiteral("folder[1].path"), QStringLiteral("\"Library\" doesn't exist: /nowhere/Library")};
  f.window->model().draft.load(withError);
  settle();
  EXPECT_TRUE(folders.listError()->isVisible());
  EXPECT_FALSE(f.window->barError()->isVisible());
  f.shot(QStringLiteral("folders-list-error"), scale);
  withError.error = CLIError{QStringLiteral("inbox.keep_to"), QStringLiteral("keep_to names no library folder")};
  f.window->model().draft.load(withError);
  settle();
  EXPECT_TRUE(folders.keepToError()->isVisible());
  f.shot(QStringLiteral("folders-picker-error"), scale);
  withError.error = CLIError{std::nullopt, QStringLiteral("settings set took longer than 30 s")};
  f.window->model().draft.load(withError);
  settle();
  EXPECT_TRUE(f.window->barError()->isVisible());
  f.shot(QStringLiteral("folders-bar-error"), scale);

  // Empty list.
  f.window->model().draft.load(ConfigSettings{});
  settle();
  EXPECT_TRUE(showsText(*f.window, noFoldersYet));
  f.shot(QStringLiteral("folders-empty"), scale);

  // Phone tab in each state.
  f.window->model().draft.load(f.settings());
  settle();
  f.window->tabs()->setCurrentIndex(1);
  settle();
  EXPECT_EQ(f.server.settingsTab(), SettingsTab::phone);
  EXPECT_TRUE(f.window->saveBar()->isVisible());
  EXPECT_EQ(f.window->phone()->shown(), PhoneStatusView::notRunning);
  EXPECT_GE(f.tailnet.refreshes, 1);  // refreshed on showing
  f.shot(QStringLiteral("phone-not-running"), scale);
  auto running = tavernel_test::netStatus("running", "tavernel.tail1.ts.net", "dj@example.com");
  running.https = true;
  f.tailnet.set(running);
  settle();
  EXPECT_EQ(f.window->phone()->shown(), PhoneStatusView::running);
  f.shot(QStringLiteral("phone-running"), scale);
  if (!QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty()) {
    QWidget* code = nullptr;
    for (QWidget* w : f.window->findChildren<QWidget*>())
      if (w->accessibleName().startsWith(QStringLiteral("QR code for"))) code = w;
    ASSERT_TRUE(code);
    const QString png = tavernel_test::screenshotPath(QStringLiteral("settings-phone-qr-x") + QString::fromUtf8(scale));
    code->grab().save(png);
    EXPECT_EQ(tavernel_test::decodedQR(png), QStringLiteral("https://tavernel.tail1.ts.net/"));
  }
  // A device waiting above the status: the QR code still shows whole, read from the window's picture.
  f.tailnet.waiting = RemoteVisit{QStringLiteral("friend@example.com"), QStringLiteral("phone-2"),
                                  QStringLiteral("Mozilla/5.0 (iPhone; CPU iPhone OS 17_0)"), 0};
  emit f.tailnet.changed();
  settle();
  QWidget* shownCode = nullptr;
  for (QWidget* w : f.window->findChildren<QWidget*>())
    if (w->isVisible() && w->accessibleName().startsWith(QStringLiteral("QR code for"))) shownCode = w;
  ASSERT_TRUE(shownCode);
  EXPECT_EQ(shownCode->visibleRegion().boundingRect(), shownCode->rect());
  f.shot(QStringLiteral("phone-device-waiting"), scale);
  if (!QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty()) {
    EXPECT_EQ(tavernel_test::decodedQR(tavernel_test::screenshotPath(QStringLiteral("settings-phone-device-waiting-x") +
                                                                       QString::fromUtf8(scale))),
              QStringLiteral("https://tavernel.tail1.ts.net/"));
  }
  f.tailnet.waiting.reset();
  emit f.tailnet.changed();
  auto needsLogin = tavernel_test::netStatus("needs-login");
  f.tailnet.set(needsLogin);
  settle();
  EXPECT_FALSE(button(*f.window, QStringLiteral("Sign In\u2026"))->isEnabled());  // no sign-in address yet
  needsLogin.authUrl = QStringLiteral("https://login.example/a/1");
  f.tailnet.set(needsLogin);
  settle();
  button(*f.window, QStringLiteral("Sign In\u2026"))->click();
  EXPECT_EQ(f.tailnet.signIns, 1);
  button(*f.window, QStringLiteral("Phone Setup\u2026"))->click();
  EXPECT_EQ(f.server.setupStep(), SetupStep::tailscale);
  EXPECT_EQ(f.opened, QStringList{QStringLiteral("setup")});
  f.shot(QStringLiteral("phone-needs-login"), scale);
  auto unavailable = tavernel_test::netStatus("unavailable");
  unavailable.error = QStringLiteral("morvel-net <b>isn't</b> installed");
  f.tailnet.set(unavailable);
  settle();
  EXPECT_TRUE(showsText(*f.window, QStringLiteral("morvel-net <b>isn't</b> installed")));
  f.shot(QStringLiteral("phone-unavailable"), scale);
  auto loginError = f.settings();
  loginError.error = CLIError{QStringLiteral("auth.allowed_logins"), QStringLiteral("\"x y\" isn't a login")};
  f.window->model().draft.load(loginError);
  settle();
  EXPECT_TRUE(f.window->phone()->loginsError()->isVisible());
  f.shot(QStringLiteral("phone-logins-error"), scale);

  // General tab: no save bar; the other-copy row.
  f.window->tabs()->setCurrentIndex(2);
  settle();
  EXPECT_FALSE(f.window->saveBar()->isVisible());
  EXPECT_TRUE(f.window->general()->otherCopyRow()->isVisible());
  f.shot(QStringLiteral("general"), scale);
}

}  // namespace

// Every message the save bar can show, the longest ones included, shows whole: its label is as tall
// as its wrapped text and lies inside the window.
void saveBarMessagesFit(const char* scale) {
  tavernel_test::WidgetsApp widgets;
  Fixture f;
  f.show();
  // The server's own refusal of a hand-set address, which no control of the window shows: the bar
  // names its key.
  const QString bindAdvice = QString::fromStdString(morvel_core::bind_refusal(morvel_core::platform_words()));
  const struct {
    const char* name;
    std::optional<CLIError> error;
    bool changed;
  } cases[] = {
      {"stale", CLIError{std::nullopt, staleSettings}, false},
      {"bind", CLIError{QStringLiteral("server.bind"), bindAdvice}, false},
      {"hint", std::nullopt, true},
  };
  for (const auto& c : cases) {
    ConfigSettings s = f.settings();
    s.error = c.error;
    f.window->model().draft.load(s);
    if (c.changed) f.window->model().draft.setLogins(QStringLiteral("new@example.com"));
    settle();
    QLabel* text = nullptr;
    if (c.error) {
      ASSERT_TRUE(f.window->barError()->isVisible()) << c.name;
      EXPECT_EQ(f.window->barError()->message(), c.error->withKey());
      for (QLabel* l : f.window->barError()->findChildren<QLabel*>())
        if (l->text() == c.error->withKey()) text = l;
    } else {
      ASSERT_TRUE(f.window->hint()->isVisible()) << c.name;
      text = f.window->hint();
    }
    ASSERT_NE(text, nullptr) << c.name;
    EXPECT_GE(text->height(), text->heightForWidth(text->width())) << c.name << " is cut at scale " << scale;
    const QRect inWindow(text->mapTo(f.window.get(), QPoint(0, 0)), text->size());
    EXPECT_TRUE(f.window->rect().contains(inWindow)) << c.name << " at scale " << scale;
    EXPECT_TRUE(f.window->tabs()->isVisible());
    f.shot(QStringLiteral("bar-") + QString::fromUtf8(c.name), scale);
  }
}

TEST(SettingsWindow, TabsAtScaleOne) { allTabs("1"); }

TEST(SettingsWindow, TabsAtScaleTwo) {
  qputenv("QT_SCALE_FACTOR", "2");
  allTabs("2");
  qunsetenv("QT_SCALE_FACTOR");
}

TEST(SettingsWindow, SaveBarMessagesFitAtScaleOneAndTwo) {
  saveBarMessagesFit("1");
  qputenv("QT_SCALE_FACTOR", "2");
  saveBarMessagesFit("2");
  qunsetenv("QT_SCALE_FACTOR");
}

TEST(SettingsWindow, FolderRowsEditTheDraft) {
  tavernel_test::WidgetsApp widgets;
  Fixture f;
  f.show();
  f.window->model().draft.load(f.settings());
  settle();
  FoldersTab& folders = *f.window->folders();
  SettingsDraft& draft = f.window->model().draft;

  // Typing a name edits the draft; the picker follows the name; Revert and Save wake up.
  QTest::keyClicks(folders.rows()[1]->name(), QStringLiteral(" A"));
  EXPECT_EQ(draft.folders()[1].name, QStringLiteral("Library A"));
  EXPECT_EQ(folders.keepTo()->currentText(), QStringLiteral("Library A"));
  EXPECT_TRUE(f.window->revert()->isEnabled());
  EXPECT_TRUE(f.window->save()->isEnabled());
  EXPECT_TRUE(showsText(*f.window, QStringLiteral("Tavernel restarts to use the new settings.")));

  // A role changed to inbox leaves the picker at once, without a selection.
  folders.rows()[1]->role()->setCurrentIndex(0);
  emit folders.rows()[1]->role()->activated(0);
  EXPECT_EQ(draft.folders()[1].role, QStringLiteral("inbox"));
  EXPECT_EQ(folders.keepTo()->count(), 0);
  EXPECT_FALSE(folders.keepTo()->isEnabled());

  // Adding: cancelled adds nothing; a path that isn't UTF-8 is refused; a link is kept as chosen.
  const int before = static_cast<int>(draft.folders().size());
  button(*f.window, QStringLiteral("Add Library Folder\u2026"))->click();
  EXPECT_EQ(draft.folders().size(), before);
  f.picks.answers->push_back(QFile::decodeName(QByteArray("/m/caf\xe9")));
  button(*f.window, QStringLiteral("Add Library Folder\u2026"))->click();
  EXPECT_EQ(draft.folders().size(), before);
  EXPECT_EQ(folders.pickError()->message(), badPathText);
  std::filesystem::create_directories(f.h.dir / "real");
  std::filesystem::create_symlink(f.h.dir / "real", f.h.dir / "link");
  f.picks.answers->push_back(f.h.home + QStringLiteral("/link"));
  button(*f.window, QStringLiteral("Add Library Folder\u2026"))->click();
  settle();
  EXPECT_FALSE(folders.pickError()->isVisible());
  ASSERT_EQ(draft.folders().size(), before + 1);
  EXPECT_EQ(draft.folders().back().path, f.h.home + QStringLiteral("/link"));
  EXPECT_EQ(draft.folders().back().name, QStringLiteral("Library"));  // the old one is called "Library A"
  EXPECT_EQ(folders.keepTo()->currentIndex(), -1);  // the keep-to folder is an inbox now: no selection
  EXPECT_FALSE(folders.rows().back()->notFound()->isVisible());

  // Choose… starts at the row's path and replaces it.
  f.picks.answers->push_back(QStringLiteral("/elsewhere"));
  for (QPushButton* b : folders.rows()[0]->findChildren<QPushButton*>()) b->click();
  EXPECT_EQ(f.picks.starts->back(), f.h.home + QStringLiteral("/In"));
  EXPECT_EQ(draft.folders()[0].path, QStringLiteral("/elsewhere"));
  settle();
  EXPECT_TRUE(folders.rows()[0]->notFound()->isVisible());

  // Removing a row.
  for (QToolButton* b : folders.rows()[0]->findChildren<QToolButton*>()) b->click();
  QCoreApplication::processEvents();
  EXPECT_EQ(draft.folders().size(), before);

  // Revert loads the controller's settings: those of the window's `settings get` (no file yet).
  ASSERT_TRUE(f.server.settings());
  f.window->revert()->click();
  EXPECT_TRUE(draft.folders().isEmpty());
  EXPECT_FALSE(draft.changed());
}

// A chooser left open while the server restarts: equal settings rebuild nothing; other settings
// rebuild the rows under the chooser, and its answer still reaches the folder it was opened for.
TEST(SettingsWindow, AChooserOpenAcrossAReloadAnswersItsFolder) {
  tavernel_test::WidgetsApp widgets;
  Fixture f;
  f.show();
  SettingsDraft& draft = f.window->model().draft;
  draft.load(f.settings());
  settle();
  FoldersTab& folders = *f.window->folders();
  ASSERT_EQ(folders.rows().size(), 2u);
  const FolderRow* library = folders.rows()[1];
  f.server.adoptSettings(f.settings());  // the unchanged draft follows the controller: same rows
  settle();
  EXPECT_EQ(folders.rows()[1], library);

  *f.picks.hold = true;
  f.picks.answers->push_back(QStringLiteral("/chosen"));
  for (QPushButton* b : folders.rows()[1]->findChildren<QPushButton*>()) b->click();  // Library's Choose…
  ConfigSettings more = f.settings();
  more.folders.push_back({QStringLiteral("Crates"), QStringLiteral("library"), QStringLiteral("/crates"), false, 10});
  f.server.adoptSettings(more);
  settle();
  ASSERT_EQ(folders.rows().size(), 3u);
  ASSERT_EQ(f.picks.held->size(), 1);
  f.picks.held->takeFirst()();
  settle();
  EXPECT_EQ(draft.folders()[1].path, QStringLiteral("/chosen"));
  EXPECT_EQ(folders.rows()[1]->path()->fullText(), QStringLiteral("/chosen"));
  EXPECT_TRUE(draft.changed());
}

// The smaller things: tab symbols, the empty list's text in the secondary colour, room around the
// default button's text, "Listening on" only while the server runs, and a new sign-in that shows
// it is working and can't be started twice.
TEST(SettingsWindow, SymbolsColoursRoomAndBusyStates) {
  tavernel_test::WidgetsApp widgets;
  Fixture f;
  f.show();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(f.window->tabs()->tabIcon(i).isNull()) << i;
  f.window->model().draft.load(ConfigSettings{});
  settle();
  for (QLabel* l : f.window->findChildren<QLabel*>())
    if (l->text() == noFoldersYet) {
      EXPECT_LT(l->palette().color(l->foregroundRole()).alphaF(), 0.8f);
      EXPECT_EQ(l->width(), 340);
    }
  QPushButton* save = f.window->save();
  EXPECT_GE(save->width(), save->fontMetrics().horizontalAdvance(save->text()) + 30);

  f.server.adoptSettings(f.settings());  // settings, but no server running
  f.window->tabs()->setCurrentIndex(2);
  settle();
  EXPECT_EQ(f.server.state().kind, State::Kind::stopped);
  EXPECT_FALSE(showsText(*f.window, QStringLiteral("Listening on 127.0.0.1:8686")));

  f.window->tabs()->setCurrentIndex(1);
  auto login = tavernel_test::netStatus("needs-login");
  f.tailnet.set(login);
  f.tailnet.holdNewDevice = true;
  settle();
  button(*f.window, QStringLiteral("Use a Different Account\u2026"))->click();
  settle();
  EXPECT_TRUE(f.window->phone()->startingOver());
  QPushButton* again = button(*f.window, QStringLiteral("Use a Different Account\u2026"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->isEnabled());
  again->click();
  EXPECT_EQ(f.tailnet.newDevices, 1);
  f.tailnet.heldNewDevice(noNewSignInPage);
  settle();
  EXPECT_FALSE(f.window->phone()->startingOver());
  EXPECT_TRUE(button(*f.window, QStringLiteral("Use a Different Account\u2026"))->isEnabled());
  EXPECT_EQ(f.window->phone()->error()->message(), noNewSignInPage);
}

// The folder chooser: its title, and where it starts when the suggested folder isn't made yet.
TEST(SettingsWindow, FolderChooserTitleAndStart) {
  tavernel_test::WidgetsApp widgets;
  tavernel_test::AppHome h;
  std::filesystem::create_directories(h.dir / "Music");
  const struct {
    QString start;
    QString opens;
  } cases[] = {
      {QString(), h.home},
      {QStringLiteral("~/Music"), h.home + QStringLiteral("/Music")},
      {QStringLiteral("~/Music/inbox/new"), h.home + QStringLiteral("/Music")},
      {QStringLiteral("/nowhere/at/all"), QStringLiteral("/")},
  };
  for (const auto& c : cases) EXPECT_EQ(pickerStart(c.start, h.home), c.opens) << c.start.toStdString();

  QWidget owner;
  owner.show();
  bool answered = false;
  dialogPicker(h.home)(&owner, QStringLiteral("~/Music/inbox"), [&](const QString&) { answered = true; });
  auto* dialog = owner.findChild<QFileDialog*>();
  ASSERT_TRUE(dialog);  // open, and the call has returned already
  EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Choose a Folder"));
  EXPECT_EQ(dialog->directory().absolutePath(), h.home + QStringLiteral("/Music"));
  dialog->reject();
  EXPECT_FALSE(answered);
}

TEST(SettingsWindow, LongPathsAndManyFolders) {
  tavernel_test::WidgetsApp widgets;
  Fixture f;
  f.show();
  ConfigSettings s = f.settings();
  const QString longPath = QStringLiteral("/music/") + QString(300, QLatin1Char('x')) + QStringLiteral("/end");
  s.folders.clear();
  for (int i = 0; i < 50; ++i)
    s.folders.push_back({QStringLiteral("Folder %1 with a very long name indeed").arg(i), QStringLiteral("library"),
                         longPath, false, 10});
  f.window->model().draft.load(s);
  settle();
  QCoreApplication::processEvents();
  FoldersTab& folders = *f.window->folders();
  ASSERT_EQ(folders.rows().size(), 50u);
  ElidedLabel* path = folders.rows()[0]->path();
  EXPECT_EQ(path->toolTip(), plainToolTip(longPath));
  EXPECT_TRUE(path->text().contains(QChar(0x2026)));
  EXPECT_LE(path->fontMetrics().horizontalAdvance(path->text()), path->width());
  EXPECT_GT(folders.list()->verticalScrollBar()->maximum(), 0);  // the list scrolls
  EXPECT_EQ(f.window->size(), QSize(640, 500));
  EXPECT_TRUE(tavernel_test::saveScreenshot(*f.window, QStringLiteral("settings-folders-fifty")));
}

// Where the user scrolls stays when the window gets the keyboard back from another window; only a
// move of the focus brings the focused control into view.
TEST(SettingsWindow, AWindowActivatedAgainKeepsWhereTheUserScrolled) {
  tavernel_test::WidgetsApp widgets;
  Fixture f;
  f.show();
  ConfigSettings s = f.settings();
  for (int i = 0; i < 12; ++i)
    s.folders.push_back({QStringLiteral("Set %1").arg(i), QStringLiteral("library"), QStringLiteral("/sets/%1").arg(i), false, 10});
  f.window->model().draft.load(s);
  settle();
  ASSERT_TRUE(QTest::qWaitForWindowActive(f.window.get()));
  QScrollArea& list = *f.window->folders()->list();
  QLineEdit& last = *f.window->folders()->rows().back()->name();
  const auto inView = [&](const QWidget& w) {
    return list.viewport()->rect().contains(QRect(w.mapTo(list.viewport(), QPoint(0, 0)), w.size()));
  };
  last.setFocus(Qt::OtherFocusReason);
  settle();
  ASSERT_TRUE(inView(last));
  list.verticalScrollBar()->setValue(0);  // the user scrolls back up
  ASSERT_FALSE(inView(last));

  QWidget other;
  other.resize(200, 100);
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  f.window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(f.window.get()));
  settle();
  EXPECT_EQ(QApplication::focusWidget(), &last);
  EXPECT_EQ(list.verticalScrollBar()->value(), 0);

  // Tab moves the focus on: the next control shows.
  QTest::keyClick(&last, Qt::Key_Tab);
  settle();
  ASSERT_TRUE(QApplication::focusWidget() && f.window->folders()->rows().back()->isAncestorOf(QApplication::focusWidget()));
  EXPECT_TRUE(inView(*QApplication::focusWidget()));
}

TEST(SettingsWindow, KeyboardReturnSavesEscapeKeepsTheWindow) {
  tavernel_test::WidgetsApp widgets;
  Fixture f;
  f.show();
  f.window->model().draft.load(f.settings());
  settle();
  EXPECT_TRUE(f.window->save()->isDefault());
  // Tab from the tab bar reaches the first row's role picker, then its name.
  auto* bar = f.window->tabs()->findChild<QTabBar*>();
  bar->setFocus();
  QWidget* next = bar->nextInFocusChain();
  while (next->focusPolicy() == Qt::NoFocus || !next->isVisibleTo(f.window.get())) next = next->nextInFocusChain();
  EXPECT_EQ(next, f.window->folders()->rows()[0]->role());

  // Return on a focused Revert reverts, with Revert's mark showing; Save, the default, shows its
  // own mark with the focus; Return in a field saves.
  f.window->activateWindow();
  QApplication::setActiveWindow(f.window.get());  // without a window manager too
  settle();
  ASSERT_TRUE(f.window->isActiveWindow());
  QTest::keyClicks(f.window->folders()->rows()[0]->name(), QStringLiteral("2"));
  int saves = 0;
  QObject::connect(f.window->save(), &QPushButton::clicked, [&] { ++saves; });
  f.window->revert()->setFocus(Qt::TabFocusReason);
  EXPECT_TRUE(tavernel_test::showsFocusMark(*f.window->revert()));
  QTest::keyClick(f.window->revert(), Qt::Key_Return);
  EXPECT_FALSE(f.window->model().draft.changed());
  EXPECT_EQ(saves, 0);
  f.window->model().draft.load(f.settings());  // Revert read the settings as the server has them
  settle();
  QTest::keyClicks(f.window->folders()->rows()[0]->name(), QStringLiteral("2"));
  ASSERT_TRUE(f.window->model().draft.changed());
  f.window->save()->setFocus(Qt::TabFocusReason);
  EXPECT_TRUE(tavernel_test::showsFocusMark(*f.window->save()));
  EXPECT_TRUE(f.window->save()->isDefault());
  QTest::keyClick(f.window->folders()->rows()[0]->name(), Qt::Key_Return);
  EXPECT_EQ(saves, 1);
  QTest::keyClick(f.window.get(), Qt::Key_Escape);
  EXPECT_TRUE(f.window->isVisible());
}

TEST(SettingsWindow, StartAtLoginFailureStaysVisible) {
  tavernel_test::WidgetsApp widgets;
  Fixture f;
  f.window->tabs()->setCurrentIndex(2);
  settle();
  f.show();
  GeneralTab& general = *f.window->general();
  EXPECT_FALSE(general.startAtLogin()->isChecked());
  f.loginItem.failWith = QStringLiteral("Permission denied: ~/.config/autostart");
  general.startAtLogin()->click();
  EXPECT_EQ(f.loginItem.writes, 1);
  EXPECT_EQ(f.loginItem.removals, 0);  // set back without a second change
  EXPECT_FALSE(general.startAtLogin()->isChecked());
  EXPECT_TRUE(general.error()->isVisible());
  EXPECT_EQ(general.error()->message(), QStringLiteral("Permission denied: ~/.config/autostart"));

  f.loginItem.failWith.reset();
  general.startAtLogin()->click();
  EXPECT_TRUE(f.loginItem.exists());
  EXPECT_FALSE(general.error()->isVisible());
  EXPECT_FALSE(general.otherCopyRow()->isVisible());  // it opens this copy

  // Another copy: the orange row, and Use This Copy points the entry here.
  f.loginItem.program = QStringLiteral("/opt/other/tavernel");
  f.window->close();
  Fixture g(QStringLiteral("/opt/other/tavernel"));
  g.window->tabs()->setCurrentIndex(2);
  g.show();
  settle();
  ASSERT_TRUE(g.window->general()->otherCopyRow()->isVisible());
  EXPECT_TRUE(showsText(*g.window, QStringLiteral("Start at login opens /opt/other/tavernel.")));
  g.window->general()->useThisCopy()->click();
  EXPECT_EQ(g.loginItem.program, QStringLiteral("/usr/bin/tavernel"));
  EXPECT_FALSE(g.window->general()->otherCopyRow()->isVisible());
}

TEST(SettingsWindow, ServerTextIsPlainText) {
  tavernel_test::WidgetsApp widgets;
  Fixture f;
  f.show();
  ConfigSettings s = f.settings();
  s.folders[0].name = QStringLiteral("<b>Inbox</b>");
  s.error = CLIError{QStringLiteral("folder"), QStringLiteral("<i>bad</i> & <a href=x>worse</a>")};
  f.window->model().draft.load(s);
  settle();
  EXPECT_EQ(f.window->folders()->rows()[0]->name()->text(), QStringLiteral("<b>Inbox</b>"));
  s.folders[1].path = QStringLiteral("/m/<b>x</b> & y");
  f.window->model().draft.load(s);
  EXPECT_EQ(f.window->folders()->rows()[1]->path()->toolTip(),
            QStringLiteral("<p style=\"white-space:pre-wrap\">/m/&lt;b&gt;x&lt;/b&gt; &amp; y</p>"));
  EXPECT_EQ(f.window->folders()->listError()->message(), QStringLiteral("<i>bad</i> & <a href=x>worse</a>"));
  for (QLabel* l : f.window->findChildren<QLabel*>()) {
    if (l->text().contains(QStringLiteral("<i>"))) {
      EXPECT_EQ(l->textFormat(), Qt::PlainText);
    }
  }

  // A tailnet name can't turn the address link into other markup.
  auto evil = tavernel_test::netStatus("running", "a\"><b>x", "<b>me</b>");
  f.window->tabs()->setCurrentIndex(1);
  settle();
  f.tailnet.set(evil);
  settle();
  for (QLabel* l : f.window->findChildren<QLabel*>()) {
    // A label left to guess its format (AutoText) would draw markup too.
    if (l->textFormat() != Qt::PlainText) {
      EXPECT_FALSE(l->text().contains(QStringLiteral("<b>x"))) << l->text().toStdString();
    }
    // The one rich text in the window is the folders tab's fixed intro.
    if (l->textFormat() == Qt::RichText) {
      EXPECT_EQ(l->text(), foldersIntro);
    }
  }
  EXPECT_TRUE(showsText(*f.window, QStringLiteral("This computer is \u201ca\"><b>x\u201d on your tailnet, signed in as <b>me</b>.")));
}

// On Linux the tailnet is the system's Tailscale service, driven by the helper: the tab says so,
// promises nothing built in, and says what to install when no service answers, with the reason.
TEST(SettingsWindow, PhoneTabWordsOnLinux) {
  tavernel_test::WidgetsApp widgets;
  Fixture f;
  f.window->tabs()->setCurrentIndex(1);
  f.show();
  const auto everyText = [&] {
    QStringList texts;
    for (QLabel* l : f.window->findChildren<QLabel*>())
      if (l->isVisible()) texts << l->text();
    return texts.join(QLatin1Char('\n'));
  };
  EXPECT_TRUE(showsText(*f.window, QStringLiteral("Your phone reaches Tavernel through Tailscale, which runs on this "
                                                  "computer as its Tailscale service: only your own signed-in devices "
                                                  "can open it, and it's never on the public internet.")));
  auto stopped = tavernel_test::netStatus("stopped");
  stopped.error = QStringLiteral("The Tailscale connection stopped; restarting it.");
  stopped.helperError = QStringLiteral(
      "tailnet daemon at /var/run/tailscale/tailscaled.sock: GET /localapi/v0/status?peers=false: No such file or directory");
  f.tailnet.set(stopped);
  settle();
  EXPECT_EQ(f.window->phone()->shown(), PhoneStatusView::noService);
  EXPECT_TRUE(showsText(*f.window, *stopped.helperError));
  EXPECT_TRUE(everyText().contains(QStringLiteral("Install it (tailscale.com/download/linux)"))) << everyText().toStdString();
  EXPECT_TRUE(everyText().contains(QStringLiteral("sudo systemctl enable --now tailscaled")));
  EXPECT_FALSE(everyText().contains(QStringLiteral("built into Tavernel"))) << everyText().toStdString();
  EXPECT_TRUE(tavernel_test::saveScreenshot(*f.window, QStringLiteral("settings-phone-no-service")));

  // A service that answers but refuses (no right to listen on port 80, say) is another story: the
  // connection is still coming, and nothing asks to install anything.
  stopped.helperError = QStringLiteral("Phones can't reach Tavernel: listen tcp 100.64.0.1:80: permission denied");
  f.tailnet.set(stopped);
  settle();
  EXPECT_EQ(f.window->phone()->shown(), PhoneStatusView::connecting);
  EXPECT_FALSE(everyText().contains(QStringLiteral("Install it")));
}
