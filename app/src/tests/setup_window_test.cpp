#include "setup_window.hpp"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTest>
#include <QWheelEvent>

#include <filesystem>
#include <fstream>

#include "qr_code.hpp"
#include "support/app_home.hpp"
#include "support/qt_print.hpp"
#include "support/qt_wait.hpp"
#include "ui_support.hpp"
#include "window_support.hpp"

using namespace tavernel;
namespace fs = std::filesystem;

namespace {

using tavernel_test::settle;
using tavernel_test::showsText;

QPushButton* pageButton(QWidget& w, const QString& text) { return tavernel_test::visibleButton(w, text); }

struct Fixture {
  tavernel_test::AppHome h;
  QProcessEnvironment env;
  std::unique_ptr<Paths> paths;
  std::unique_ptr<ServerController> server;
  tavernel_test::FakeTailnet tailnet;
  tavernel_test::MemoryLoginItem loginItem;
  tavernel_test::ListPicker picks;
  QList<QUrl> opened;
  std::unique_ptr<SetupWindow> window;
  AppPlace place = AppPlace::tray;

  explicit Fixture(const std::function<void(QProcessEnvironment&)>& edit = {}) {
    env = h.env();
    env.insert(QStringLiteral("MORVEL_SETUP_MUSIC_DIR"), h.home + QStringLiteral("/Music"));
    if (edit) edit(env);
    paths = std::make_unique<Paths>(env, QString());
    server = std::make_unique<ServerController>(*paths);
  }
  ~Fixture() {
    window.reset();
    bool stopped = false;
    server->stop([&] { stopped = true; });
    tavernel_test::pumpUntil([&] { return stopped; });
  }

  // A first run at the folders page, Continue pressed: the folders are made and saved.
  void continueFromFolders() {
    needSetup();
    open(SetupStep::folders);
    window->button(QStringLiteral("Continue"))->click();
  }

  // A first run: the controller found no config.toml.
  void needSetup() {
    server->start();
    ASSERT_TRUE(tavernel_test::pumpUntil([&] { return server->state().kind == State::Kind::needsSetup; }));
  }

  void open(SetupStep step) {
    server->setSetupStep(step);
    SetupWindowParts parts;
    parts.pick = picks.picker();
    parts.loginItem = &loginItem;
    parts.program = QStringLiteral("/usr/bin/tavernel");
    parts.openURL = [this](const QUrl& url) { opened << url; };
    parts.pollSeconds = 0.05;
    parts.appPlace = [this] { return place; };
    window = std::make_unique<SetupWindow>(*server, tailnet, std::move(parts));
    window->show();
    settle();
  }

  void shot(const QString& name, const char* scale) {
    settle();
    EXPECT_EQ(window->size(), QSize(700, 580));
    EXPECT_TRUE(tavernel_test::saveScreenshot(*window, QStringLiteral("setup-") + name + QStringLiteral("-x") +
                                                           QString::fromUtf8(scale)));
  }
};

// The first settings' address: a free port.
std::function<void(QProcessEnvironment&)> setupBind(int port) {
  return [port](QProcessEnvironment& env) {
    env.insert(QStringLiteral("MORVEL_SETUP_BIND"), QStringLiteral("127.0.0.1:%1").arg(port));
  };
}

NetStatus runningStatus() {
  auto n = tavernel_test::netStatus("running", "tavernel.tail1.ts.net", "dj@example.com");
  n.https = true;
  return n;
}

void everyPage(const char* scale) {
  tavernel_test::WidgetsApp widgets;
  Fixture f;
  f.needSetup();
  f.open(SetupStep::welcome);
  SetupWindow& w = *f.window;
  EXPECT_TRUE(w.firstRun());
  EXPECT_TRUE(w.startAtLogin());
  EXPECT_FALSE(w.button(QStringLiteral("Back")));
  f.shot(QStringLiteral("welcome"), scale);
  w.button(QStringLiteral("Get Started"))->click();
  EXPECT_EQ(f.server->setupStep(), SetupStep::folders);
  EXPECT_EQ(w.inbox(), QStringLiteral("~/Music/inbox"));
  f.shot(QStringLiteral("folders"), scale);

  // The poll runs only on the Tailscale and Phone pages.
  const int polls = w.polls();
  f.server->setSetupStep(SetupStep::tailscale);
  EXPECT_TRUE(tavernel_test::pumpUntil([&] { return w.polls() >= polls + 2; }));
  EXPECT_TRUE(showsText(w, QStringLiteral("Waiting for Tavernel to start\u2026")));
  EXPECT_FALSE(w.button(QStringLiteral("Continue"))->isEnabled());
  f.shot(QStringLiteral("tailscale-waiting"), scale);
  auto login = tavernel_test::netStatus("needs-login");
  login.authUrl = QStringLiteral("https://login.example/a/1");
  f.tailnet.set(login);
  pageButton(w, QStringLiteral("Sign In\u2026"))->click();
  EXPECT_EQ(f.tailnet.signIns, 1);
  f.shot(QStringLiteral("tailscale-sign-in"), scale);
  f.tailnet.set(runningStatus());
  EXPECT_TRUE(showsText(w, QStringLiteral("Signed in as dj@example.com")));
  EXPECT_TRUE(showsText(w, QStringLiteral("This computer is \u201ctavernel.tail1.ts.net\u201d on your tailnet.")));
  EXPECT_TRUE(w.button(QStringLiteral("Continue"))->isEnabled());
  f.shot(QStringLiteral("tailscale-signed-in"), scale);

  EXPECT_EQ(f.server->promptShownElsewhere(), 0);
  w.button(QStringLiteral("Continue"))->click();
  EXPECT_EQ(f.server->setupStep(), SetupStep::phone);
  // The phone page shows waiting devices itself: counted from the start, so the watcher never
  // opens the "allow" window over the QR code, however the page is redrawn.
  EXPECT_EQ(f.server->promptShownElsewhere(), 1);
  f.tailnet.waiting = RemoteVisit{QStringLiteral("friend@example.com"), QStringLiteral("phone-2"), std::nullopt, 0};
  emit f.tailnet.changed();
  EXPECT_EQ(f.server->promptShownElsewhere(), 1);
  EXPECT_TRUE(showsText(w, QStringLiteral("friend@example.com wants to open Tavernel")));
  f.shot(QStringLiteral("phone-device-waiting"), scale);
  f.tailnet.waiting.reset();
  emit f.tailnet.changed();
  w.setOtherPhone(false);
  EXPECT_TRUE(showsText(w, QStringLiteral("Waiting for your phone\u2026")));
  f.shot(QStringLiteral("phone-iphone"), scale);
  if (!QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty()) {
    for (QWidget* code : w.findChildren<QWidget*>()) {
      if (!code->isVisible() || !code->accessibleName().startsWith(QStringLiteral("QR code for"))) continue;
      const QString png = tavernel_test::screenshotPath(QStringLiteral("setup-phone-qr-x") + QString::fromUtf8(scale));
      code->grab().save(png);
      EXPECT_EQ(tavernel_test::decodedQR(png), QStringLiteral("https://tavernel.tail1.ts.net/"));
    }
  }
  pageButton(w, QStringLiteral("I don't have an iPhone"))->click();
  EXPECT_TRUE(w.otherPhone());
  EXPECT_TRUE(showsText(w, QStringLiteral("Or type this in the phone's browser: https://tavernel.tail1.ts.net/")));
  // A visit from before the page was entered doesn't count; a fresh one does.
  f.tailnet.lastRemote = RemoteVisit{QStringLiteral("dj@example.com"), QStringLiteral("phone"),
                                     QStringLiteral("Mozilla/5.0 (Linux; Android 14)"), 1000};
  const int before = w.polls();
  tavernel_test::pumpUntil([&] { return w.polls() >= before + 2; });
  EXPECT_FALSE(showsText(w, QStringLiteral("Your Android phone opened Tavernel.")));
  f.tailnet.lastRemote->at = static_cast<double>(QDateTime::currentSecsSinceEpoch());
  EXPECT_TRUE(tavernel_test::pumpUntil([&] { return showsText(w, QStringLiteral("Your Android phone opened Tavernel.")); }));
  f.shot(QStringLiteral("phone-other"), scale);
  w.setOtherPhone(false);

  w.button(QStringLiteral("Continue"))->click();
  EXPECT_EQ(f.server->setupStep(), SetupStep::done);
  EXPECT_EQ(f.server->promptShownElsewhere(), 0);
  EXPECT_FALSE(w.button(QStringLiteral("Back")));  // not on a first run's last page
  EXPECT_TRUE(showsText(w, QStringLiteral("It lives in the system tray. Open it in your browser on this computer any time, "
                                          "or in the Tavernel app on your iPhone.")));
  f.shot(QStringLiteral("done"), scale);
  const int pollsAtDone = w.polls();
  QTest::qWait(200);
  EXPECT_EQ(w.polls(), pollsAtDone);  // nothing polls on the done page
  w.button(QStringLiteral("Close"))->click();
  EXPECT_TRUE(f.loginItem.exists());  // start at login was on
  EXPECT_FALSE(w.isVisible());
}

}  // namespace

TEST(SetupWindow, EveryPageAtScaleOne) { everyPage("1"); }

TEST(SetupWindow, EveryPageAtScaleTwo) {
  qputenv("QT_SCALE_FACTOR", "2");
  everyPage("2");
  qunsetenv("QT_SCALE_FACTOR");
}

TEST(SetupWindow, LaterRunsOfferThreeSteps) {
  tavernel_test::WidgetsApp widgets;
  Fixture f;
  ConfigSettings existing;
  existing.exists = true;
  existing.bind = QStringLiteral("127.0.0.1:1");
  f.server->adoptSettings(existing);
  f.open(SetupStep::folders);  // as MORVEL_SHOW_SETUP=folders would
  EXPECT_FALSE(f.window->firstRun());
  EXPECT_EQ(f.server->setupStep(), SetupStep::tailscale);
  EXPECT_FALSE(f.window->startAtLogin());  // no login item yet
  EXPECT_FALSE(f.window->button(QStringLiteral("Back")));
  f.shot(QStringLiteral("later-tailscale"), "1");
  f.server->setSetupStep(SetupStep::phone);
  EXPECT_TRUE(showsText(*f.window, QStringLiteral("Sign in to Tailscale first.")));
  f.shot(QStringLiteral("later-phone-no-address"), "1");
  pageButton(*f.window, QStringLiteral("Back to Tailscale"))->click();
  EXPECT_EQ(f.server->setupStep(), SetupStep::tailscale);
  f.server->setSetupStep(SetupStep::done);
  EXPECT_TRUE(f.window->button(QStringLiteral("Back")));
  EXPECT_TRUE(f.window->button(QStringLiteral("Open Tavernel"))->isEnabled());
  f.shot(QStringLiteral("later-done"), "1");
  // Return presses the page's primary button; Escape doesn't end the setup.
  QTest::keyClick(f.window.get(), Qt::Key_Escape);
  EXPECT_TRUE(f.window->isVisible());
  QTest::keyClick(f.window.get(), Qt::Key_Return);
  EXPECT_EQ(f.opened, QList<QUrl>{QUrl(QStringLiteral("http://127.0.0.1:1/"))});
  EXPECT_FALSE(f.window->isVisible());
  EXPECT_EQ(f.loginItem.writes, 0);  // the choice matched the file
}

TEST(SetupWindow, FolderThatCannotBeMadeIsReported) {
  tavernel_test::WidgetsApp widgets;
  Fixture f([](QProcessEnvironment& env) {
    env.insert(QStringLiteral("MORVEL_SETUP_MUSIC_DIR"), env.value(QStringLiteral("HOME")) + QStringLiteral("/file/Music"));
  });
  { std::ofstream(f.h.dir / "file") << "x"; }
  f.needSetup();
  f.open(SetupStep::folders);
  f.window->button(QStringLiteral("Continue"))->click();
  ASSERT_TRUE(f.window->folderError());
  EXPECT_TRUE(f.window->folderError()->startsWith(QStringLiteral("Couldn't create ~/file/Music/inbox: ")));
  EXPECT_FALSE(fs::exists(f.h.dir / "config" / "config.toml"));
  EXPECT_FALSE(f.window->saving());
  f.shot(QStringLiteral("folders-error"), "1");

  // A chosen folder replaces the path with "~"; one that isn't UTF-8 is refused.
  f.picks.answers->push_back(f.h.home + QStringLiteral("/Crates"));
  pageButton(*f.window, QStringLiteral("Choose\u2026"))->click();
  EXPECT_EQ(f.window->inbox(), QStringLiteral("~/Crates"));
  EXPECT_EQ(f.picks.starts->back(), QStringLiteral("~/file/Music/inbox"));
}

TEST(SetupWindow, FirstRunWritesTheConfigAndStartsTheServerAndBackKeepsWhatTheFileGained) {
  tavernel_test::WidgetsApp widgets;
  const int port = tavernel_test::freePort();
  Fixture f(setupBind(port));
  f.continueFromFolders();
  EXPECT_TRUE(f.window->saving());
  ASSERT_TRUE(tavernel_test::pumpUntil([&] { return f.server->setupStep() == SetupStep::tailscale; }, 30000));
  EXPECT_FALSE(f.window->folderError());
  EXPECT_TRUE(fs::is_directory(f.h.dir / "Music" / "inbox"));
  EXPECT_TRUE(fs::is_directory(f.h.dir / "Music" / "library"));
  ASSERT_TRUE(fs::exists(f.h.dir / "config" / "config.toml"));
  EXPECT_TRUE(tavernel_test::pumpUntil([&] { return f.server->state().kind == State::Kind::running; }, 30000));
  ASSERT_TRUE(f.server->settings());
  EXPECT_EQ(f.server->settings()->bind, QStringLiteral("127.0.0.1:%1").arg(port));
  EXPECT_EQ(f.server->settings()->folders[0].path, QStringLiteral("~/Music/inbox"));

  // The owner's login arrives in the file meanwhile; Back, Continue again keeps it.
  QProcess allow;
  allow.setProcessEnvironment(f.env);
  allow.start(f.h.morvel, {QStringLiteral("--config"), f.h.home + QStringLiteral("/config"), QStringLiteral("settings"),
                           QStringLiteral("allow-login"), QStringLiteral("owner@example.com")});
  ASSERT_TRUE(allow.waitForFinished(30000));
  ASSERT_EQ(allow.exitCode(), 0);
  f.window->button(QStringLiteral("Back"))->click();
  EXPECT_EQ(f.server->setupStep(), SetupStep::folders);
  f.window->button(QStringLiteral("Continue"))->click();
  ASSERT_TRUE(tavernel_test::pumpUntil([&] { return f.server->setupStep() == SetupStep::tailscale && !f.window->saving(); }, 30000));
  std::ifstream file(f.h.dir / "config" / "config.toml");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("owner@example.com"), std::string::npos) << text;
}

// The window closed for good while the save's restart runs: the restart still moves the step on
// and touches nothing of the window.
TEST(SetupWindow, AWindowGoneDuringTheRestartIsLeftAlone) {
  tavernel_test::WidgetsApp widgets;
  const int port = tavernel_test::freePort();
  Fixture f(setupBind(port));
  f.continueFromFolders();
  // `settings set` answered: the restart reads the new settings now.
  ASSERT_TRUE(tavernel_test::pumpUntil([&] { return f.server->state().kind == State::Kind::starting; }, 90000));
  f.window.reset();
  EXPECT_TRUE(tavernel_test::pumpUntil([&] { return f.server->setupStep() == SetupStep::tailscale; }, 30000));
}

// The keyboard can always be seen: every Tab stop of every page draws a focus mark (the stop looks
// different with the focus than without it), and a page built anew under the keyboard (Sign In
// pressed with Space) keeps the focus, and its mark, on that button.
TEST(SetupWindow, EveryTabStopShowsAFocusMark) {
  tavernel_test::WidgetsApp widgets;
  Fixture f;
  f.needSetup();
  f.open(SetupStep::welcome);
  SetupWindow& w = *f.window;
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
  const auto press = [&](Qt::Key key) {
    QTest::keyClick(w.focusWidget() ? w.focusWidget() : static_cast<QWidget*>(&w), key);
    settle();
  };
  const auto marked = [&](QWidget& stop) {
    const QImage focused = stop.grab().toImage();
    stop.clearFocus();
    const QImage plain = stop.grab().toImage();
    stop.setFocus(Qt::TabFocusReason);
    return focused != plain;
  };
  auto login = tavernel_test::netStatus("needs-login");
  login.authUrl = QStringLiteral("https://login.example/a/1");
  const struct {
    SetupStep step;
    std::optional<NetStatus> net;
    const char* name;
  } pages[] = {{SetupStep::welcome, std::nullopt, "welcome"},   {SetupStep::folders, std::nullopt, "folders"},
               {SetupStep::tailscale, login, "tailscale"},       {SetupStep::phone, runningStatus(), "phone"},
               {SetupStep::done, runningStatus(), "done"}};
  for (const auto& page : pages) {
    f.tailnet.set(page.net);
    f.server->setSetupStep(page.step);
    settle();
    QStringList stops;
    QWidget* first = nullptr;
    for (int i = 0; i < 30; ++i) {
      press(Qt::Key_Tab);
      QWidget* stop = w.focusWidget();
      ASSERT_TRUE(stop) << page.name;
      if (stop == first) break;
      if (!first) first = stop;
      const auto* button = qobject_cast<QAbstractButton*>(stop);
      stops << (button ? button->text() : QString::fromUtf8(stop->metaObject()->className()));
      EXPECT_TRUE(marked(*stop)) << page.name << ": " << stops.back().toStdString();
      EXPECT_TRUE(tavernel_test::saveScreenshot(w, QStringLiteral("setup-focus-%1-%2").arg(QString::fromUtf8(page.name)).arg(stops.size())));
    }
    EXPECT_GE(stops.size(), 1) << page.name;
    if (page.step == SetupStep::tailscale) {  // the link is the stop after Sign In
      const qsizetype signIn = stops.indexOf(QStringLiteral("Sign In\u2026"));
      ASSERT_GE(signIn, 0);
      EXPECT_EQ(stops.value((signIn + 1) % stops.size()), QStringLiteral("Use a Different Account"));
    }
  }

  // Sign In with the keyboard: the page is built anew (the sign-in runs), the focus stays on Sign In.
  f.server->setSetupStep(SetupStep::tailscale);
  f.tailnet.set(login);
  const auto onSignIn = [&] {
    const auto* b = qobject_cast<QPushButton*>(w.focusWidget());
    return b && b->text() == QStringLiteral("Sign In\u2026");
  };
  for (int i = 0; i < 30 && !onSignIn(); ++i) press(Qt::Key_Tab);
  ASSERT_TRUE(onSignIn());
  QPointer<QWidget> before = w.focusWidget();
  press(Qt::Key_Space);
  EXPECT_EQ(f.tailnet.signIns, 1);
  f.tailnet.signing = true;
  emit f.tailnet.changed();
  settle();
  QWidget* after = w.focusWidget();
  ASSERT_TRUE(after);
  EXPECT_NE(after, before.data());
  EXPECT_TRUE(after->isVisible());
  EXPECT_EQ(qobject_cast<QPushButton*>(after) ? qobject_cast<QPushButton*>(after)->text() : QString(),
            QStringLiteral("Sign In\u2026"));
  EXPECT_TRUE(marked(*after));
  EXPECT_TRUE(tavernel_test::saveScreenshot(w, QStringLiteral("setup-focus-after-sign-in")));
}

// Continue on the folders page from the keyboard: while the folders are saved and on the next page
// (whose Continue waits for the sign-in) the focus is on a control that can be used, with its mark.
// In the program's order: the Tailscale page comes before the tailnet's status, with no control of
// its own ("Starting the connection…"); Sign In, when the status brings it, takes the focus.
TEST(SetupWindow, AfterContinueTheFocusIsOnTheNextPagesFirstControl) {
  tavernel_test::WidgetsApp widgets;
  Fixture f(setupBind(tavernel_test::freePort()));
  auto login = tavernel_test::netStatus("needs-login");
  login.authUrl = QStringLiteral("https://login.example/a/1");
  f.needSetup();
  f.open(SetupStep::folders);
  SetupWindow& w = *f.window;
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
  const auto focusedText = [&] {
    const auto* b = qobject_cast<QAbstractButton*>(w.focusWidget());
    return b ? b->text() : QString();
  };
  for (int i = 0; i < 30 && (i == 0 || focusedText() != QStringLiteral("Continue")); ++i) {  // Tab at least once
    QTest::keyClick(w.focusWidget() ? w.focusWidget() : static_cast<QWidget*>(&w), Qt::Key_Tab);
    settle();
  }
  ASSERT_EQ(focusedText(), QStringLiteral("Continue"));
  QTest::keyClick(w.focusWidget(), Qt::Key_Space);
  settle();
  ASSERT_TRUE(w.saving());
  ASSERT_TRUE(w.focusWidget());
  EXPECT_TRUE(w.focusWidget()->isEnabled() && w.focusWidget()->isVisible());
  ASSERT_TRUE(tavernel_test::pumpUntil([&] { return f.server->setupStep() == SetupStep::tailscale && !w.saving(); }, 30000));
  settle();
  EXPECT_FALSE(w.button(QStringLiteral("Continue"))->isEnabled());
  ASSERT_TRUE(showsText(w, QStringLiteral("Starting the connection\u2026")) ||
              showsText(w, QStringLiteral("Waiting for Tavernel to start\u2026")));
  ASSERT_TRUE(w.focusWidget() && w.buttonBar()->isAncestorOf(w.focusWidget()));  // a stand-in meanwhile
  f.tailnet.set(login);
  settle();
  EXPECT_EQ(focusedText(), QStringLiteral("Sign In\u2026"));
  QWidget* stop = w.focusWidget();
  ASSERT_TRUE(stop && w.page()->isAncestorOf(stop));
  const QImage focused = stop->grab().toImage();
  stop->clearFocus();
  EXPECT_NE(focused, stop->grab().toImage());  // the mark shows
  stop->setFocus(Qt::TabFocusReason);
  EXPECT_TRUE(tavernel_test::saveScreenshot(w, QStringLiteral("setup-focus-after-continue")));
}

// Without a tray the done page says where the app is, and where Set Up Phone… is: the small window
// that stands in for the icon and its menu.
TEST(SetupWindow, TheDonePageSaysWhereTheAppLives) {
  tavernel_test::WidgetsApp widgets;
  Fixture f;
  f.place = AppPlace::noTray;
  f.needSetup();
  f.open(SetupStep::done);
  settle();
  QStringList shown;
  for (QLabel* l : f.window->findChildren<QLabel*>())
    if (l->isVisible()) shown << l->text();
  EXPECT_TRUE(shown.join(QLatin1Char('\n')).contains(QStringLiteral(
      "As the system tray isn't available here, it lives in the small window named \u201cTavernel\u201d")))
      << shown.join(QLatin1Char('\n')).toStdString();
  EXPECT_FALSE(shown.join(QLatin1Char('\n')).contains(QStringLiteral("It lives in the system tray")));
  // Set Up Phone… is a button of that window: there is no menu.
  EXPECT_TRUE(shown.contains(QStringLiteral("You can connect your phone later: choose Set Up Phone\u2026 in the Tavernel window.")))
      << shown.join(QLatin1Char('\n')).toStdString();
  f.shot(QStringLiteral("done-without-tray"), "1");
}

// The phone's code stays whole while the window changes size: a drag through many sizes brings it
// back into view once, not once for every size it passed through.
TEST(SetupWindow, AResizeDragBringsThePhonesCodeBackOnce) {
  tavernel_test::WidgetsApp widgets;
  Fixture f;
  f.tailnet.set(runningStatus());
  f.open(SetupStep::phone);
  SetupWindow& w = *f.window;
  w.setOtherPhone(false);
  auto* code = w.page()->findChild<QRCodeView*>();
  ASSERT_TRUE(code);
  // Short enough that the page scrolls, tall enough for the code.
  const QSize start(520, 400);
  w.resize(start);
  settle();
  QScrollBar& bar = *w.pageScroll()->verticalScrollBar();
  QWidget& view = *w.pageScroll()->viewport();
  const auto whole = [&] { return view.rect().contains(QRect(code->mapTo(&view, QPoint(0, 0)), code->size())); };
  ASSERT_TRUE(whole());
  // The user scrolls the code partly away; each time the window brings it back is counted, and
  // scrolled away again.
  bar.setValue(bar.maximum());
  ASSERT_FALSE(whole());
  int broughtBack = 0;
  QObject::connect(&bar, &QScrollBar::valueChanged, &bar, [&] {
    if (!whole()) return;
    ++broughtBack;
    bar.setValue(bar.maximum());
  });
  for (int step = 1; step <= 10; ++step) w.resize(start + QSize(0, step));
  settle();
  EXPECT_EQ(broughtBack, 1);
}

// A page built anew (a status that comes, a server restart) keeps what the user sees: on the done
// page, Tab to "Start Tavernel when I log in" brings it into view, the wheel scrolls the page back to
// its top, and the rebuild leaves the view there, with the focus on the rebuilt check box. With
// `elsewhere`, another window has the keyboard during the rebuild and gives it back after.
void refreshKeepsTheView(bool elsewhere = false) {
  tavernel_test::WidgetsApp widgets;
  Fixture f;
  f.needSetup();
  f.open(SetupStep::done);
  SetupWindow& w = *f.window;
  QScrollBar& bar = *w.pageScroll()->verticalScrollBar();
  w.resize(w.minimumSize());  // the page scrolls
  w.activateWindow();
  QApplication::setActiveWindow(&w);  // without a window manager too
  // A window manager applies the size and the activation when it gets to them.
  ASSERT_TRUE(tavernel_test::pumpUntil(
      [&] { return w.isActiveWindow() && w.size() == w.minimumSize() && bar.maximum() > 0; }, 10000));
  const QString box = QStringLiteral("Start Tavernel when I log in");
  const auto focused = [&] {
    const auto* b = qobject_cast<QAbstractButton*>(w.focusWidget());
    return b ? b->text() : QString();
  };
  for (int i = 0; i < 20 && focused() != box; ++i) {
    QTest::keyClick(w.focusWidget() ? w.focusWidget() : static_cast<QWidget*>(&w), Qt::Key_Tab);
    settle();
  }
  ASSERT_EQ(focused(), box);
  ASSERT_TRUE(tavernel_test::pumpUntil([&] { return bar.value() > 0; }, 5000));  // brought into view
  QWidget& view = *w.pageScroll()->viewport();
  const auto scrollToTop = [&] {
    for (int i = 0; i < 50 && bar.value() > 0; ++i) {
      const QPointF at(view.width() / 2.0, view.height() / 2.0);
      QWheelEvent wheel(at, view.mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                        Qt::NoScrollPhase, false);
      QApplication::sendEvent(&view, &wheel);
      settle();
    }
  };
  QWidget other;
  const auto activate = [](QWidget& window) {
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    return tavernel_test::pumpUntil([&] { return window.isActiveWindow(); }, 10000);
  };
  if (elsewhere) {
    auto* field = new QLineEdit(&other);
    field->setFocus();
  }
  // A window manager answers the sizes asked for in its own time (an earlier one may come after the
  // last), and a window that changes size brings its focus into view by design: a round in which the
  // window changed size proves nothing, and is done again.
  struct Resizes : QObject {
    int count = 0;
    bool eventFilter(QObject*, QEvent* event) override {
      count += event->type() == QEvent::Resize ? 1 : 0;
      return false;
    }
  } resizes;
  w.installEventFilter(&resizes);
  for (int round = 0; round < 5; ++round) {
    scrollToTop();
    ASSERT_EQ(bar.value(), 0);
    resizes.count = 0;
    if (elsewhere) {
      other.show();
      ASSERT_TRUE(activate(other));
    }
    f.tailnet.set(runningStatus());  // the page is built anew
    if (elsewhere) {
      settle();
      ASSERT_TRUE(activate(w));
    }
    // Whatever the rebuild queued, timers included, has its time to move the view.
    tavernel_test::pumpUntil([&] { return bar.value() != 0; }, 1000);
    if (resizes.count == 0) break;
  }
  EXPECT_EQ(resizes.count, 0) << "the window kept changing size";
  EXPECT_EQ(bar.value(), 0);
  EXPECT_EQ(focused(), box);
}

TEST(SetupWindow, ARefreshKeepsWhereTheUserScrolled) { refreshKeepsTheView(); }

TEST(SetupWindow, ARefreshKeepsWhereTheUserScrolledWhileAnotherWindowHadTheKeyboard) { refreshKeepsTheView(true); }

TEST(SetupWindow, ARefreshKeepsWhereTheUserScrolledAtScaleTwo) {
  qputenv("QT_SCALE_FACTOR", "2");
  refreshKeepsTheView();
  qunsetenv("QT_SCALE_FACTOR");
}

// Focus the user moved (Tab) before the status arrived stays where they put it.
TEST(SetupWindow, TheFocusStaysWhereTheUserMovedItWhenTheStatusArrives) {
  tavernel_test::WidgetsApp widgets;
  Fixture f;
  f.needSetup();
  f.open(SetupStep::tailscale);
  SetupWindow& w = *f.window;
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
  QWidget* standIn = w.focusWidget();
  ASSERT_TRUE(standIn);
  QTest::keyClick(standIn, Qt::Key_Tab);
  settle();
  QWidget* chosen = w.focusWidget();
  ASSERT_TRUE(chosen && chosen != standIn);
  const QString text = qobject_cast<QAbstractButton*>(chosen) ? qobject_cast<QAbstractButton*>(chosen)->text() : QString();
  auto login = tavernel_test::netStatus("needs-login");
  login.authUrl = QStringLiteral("https://login.example/a/1");
  f.tailnet.set(login);
  settle();
  ASSERT_TRUE(w.focusWidget());
  EXPECT_EQ(qobject_cast<QAbstractButton*>(w.focusWidget()) ? qobject_cast<QAbstractButton*>(w.focusWidget())->text() : QString(),
            text);
}

// Arriving at a page (Return on Welcome), the focused control, Continue, shows its mark at once:
// it looks different from the same button without the focus, before any Tab.
TEST(SetupWindow, TheFocusedControlShowsItsMarkOnArrival) {
  tavernel_test::WidgetsApp widgets;
  Fixture f;
  f.needSetup();
  f.open(SetupStep::welcome);
  SetupWindow& w = *f.window;
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
  QTest::keyClick(w.focusWidget() ? w.focusWidget() : static_cast<QWidget*>(&w), Qt::Key_Return);
  settle();
  ASSERT_EQ(f.server->setupStep(), SetupStep::folders);
  auto* focused = qobject_cast<QPushButton*>(w.focusWidget());
  ASSERT_TRUE(focused);
  EXPECT_EQ(focused->text(), QStringLiteral("Continue"));
  const QImage marked = focused->grab().toImage();
  focused->clearFocus();
  EXPECT_NE(marked, focused->grab().toImage());
  focused->setFocus(Qt::OtherFocusReason);
  settle();
  EXPECT_TRUE(tavernel_test::saveScreenshot(w, QStringLiteral("setup-focus-on-arrival-x%1").arg(w.devicePixelRatioF())));
}
