// The windows on real screens (run by under_screens.sh: Xvfb with openbox on screens of 1280 x 720,
// 1366 x 768 and 1920 x 1080 pixels, at scale 1 and 2): each comes up whole on the screen, frame
// included, with its buttons on it; where the screen is smaller than the window its content
// scrolls instead of being squeezed, and the user can make it smaller still, or larger.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLayout>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QThread>
#include <QWindow>

#include <memory>

#include "app_shell.hpp"
#include "settings_window.hpp"
#include "setup_window.hpp"
#include "support/app_home.hpp"
#include "support/qt_print.hpp"
#include "support/qt_wait.hpp"
#include "ui_support.hpp"
#include "window_support.hpp"
#include "x_support.hpp"

using namespace tavernel;

namespace {

QRect globalRect(const QWidget& w) { return {w.mapToGlobal(QPoint(0, 0)), w.size()}; }

// "1366x768-x2": the screen in its own pixels, and the scale.
QString screenName() {
  const QScreen* s = QGuiApplication::primaryScreen();
  const qreal ratio = s->devicePixelRatio();
  return QStringLiteral("%1x%2-x%3")
      .arg(qRound(s->geometry().width() * ratio))
      .arg(qRound(s->geometry().height() * ratio))
      .arg(ratio);
}

// The window is on the screen whole, frame included, once the window manager has framed and placed
// it; so is each of `buttons`, inside the window; and (`resizable`) the user can resize it.
void expectOnScreen(QWidget& window, const QList<QWidget*>& buttons, const char* what, bool resizable = true) {
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 10000)) << what;
  // The manager's frame comes after the window: its height counts against the screen's.
  EXPECT_TRUE(tavernel_test::pumpUntil([&] { return !window.windowHandle()->frameMargins().isNull(); }, 10000)) << what;
  const QRect available = window.screen()->availableGeometry();
  // The window fitted again to its frame: a round trip through the window manager.
  tavernel_test::pumpUntil([&] { return available.contains(window.frameGeometry()); }, 5000);
  QTest::qWait(300);
  EXPECT_TRUE(available.contains(window.frameGeometry()))
      << what << ": frame " << window.frameGeometry().width() << "x" << window.frameGeometry().height() << " at "
      << window.frameGeometry().x() << "," << window.frameGeometry().y() << " on " << available.width() << "x"
      << available.height();
  for (QWidget* b : buttons) {
    ASSERT_TRUE(b) << what;
    EXPECT_TRUE(b->isVisible()) << what;
    EXPECT_TRUE(available.contains(globalRect(*b))) << what << ": " << b->objectName().toStdString();
    EXPECT_TRUE(globalRect(window).contains(globalRect(*b))) << what;
  }
  if (!resizable) return;
  EXPECT_EQ(window.maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX)) << what;
  EXPECT_TRUE(window.minimumSize().width() <= window.width() && window.minimumSize().height() <= window.height()) << what;
}

// A scroll area's content keeps the height it needs: what doesn't fit scrolls.
void expectScrollsRatherThanSqueezes(const QScrollArea& scroll, const char* what) {
  const QWidget* content = scroll.widget();
  ASSERT_TRUE(content && content->layout()) << what;
  const int needed = content->layout()->hasHeightForWidth() ? content->layout()->totalHeightForWidth(content->width())
                                                            : content->layout()->totalMinimumSize().height();
  EXPECT_GE(content->height(), needed) << what;
  if (needed > scroll.viewport()->height()) {
    EXPECT_GT(scroll.verticalScrollBar()->maximum(), 0) << what;
  }
}

void screenshot(const QString& name) {
  EXPECT_TRUE(QGuiApplication::primaryScreen()->grabWindow(0).save(
      tavernel_test::screenshotPath(name + QLatin1Char('-') + screenName())));
}

// The focused widget lies whole in the view of every scroll area around it (a field taller than
// the view: its cursor).
::testing::AssertionResult focusInView(const QString& where) {
  QWidget* w = QApplication::focusWidget();
  if (!w) return ::testing::AssertionFailure() << where.toStdString() << ": nothing has the focus";
  for (QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
    auto* area = qobject_cast<QScrollArea*>(p);
    if (!area || !area->widget() || !area->widget()->isAncestorOf(w)) continue;
    const QWidget* view = area->viewport();
    QRect shown(w->mapTo(view, QPoint(0, 0)), w->size());
    if (shown.height() > view->height()) {
      const QRect cursor = w->inputMethodQuery(Qt::ImCursorRectangle).toRect();
      shown = QRect(w->mapTo(view, cursor.topLeft()), cursor.size());
    }
    if (!view->rect().contains(shown)) {
      const auto* button = qobject_cast<QAbstractButton*>(w);
      return ::testing::AssertionFailure()
             << where.toStdString() << ": " << w->metaObject()->className() << " "
             << (button ? button->text() : w->accessibleName()).toStdString() << " at " << shown.y() << ".."
             << shown.bottom() << " in a view of " << view->height() << " value " << area->verticalScrollBar()->value()
             << " max " << area->verticalScrollBar()->maximum() << " content " << area->widget()->height();
    }
  }
  return ::testing::AssertionSuccess();
}

// A key as typed on the focused widget; then what it set off (layouts, deferred work) runs.
void type(QWidget& window, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QTest::keyClick(window.focusWidget() ? window.focusWidget() : &window, key, modifiers);
  tavernel_test::settle();
}

QString focusedText() {
  const auto* b = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
  return b ? b->text() : QString();
}

// Tab until the button with `text` has the focus; answers whether it got there.
bool tabTo(QWidget& window, const QString& text) {
  for (int i = 0; i < 30 && focusedText() != text; ++i) type(window, Qt::Key_Tab);
  return focusedText() == text;
}

NetStatus runningStatus() {
  auto n = tavernel_test::netStatus("running", "tavernel.tail1.ts.net", "dj@example.com");
  n.https = true;
  return n;
}

class OnScreen : public ::testing::Test {
 protected:
  struct Parts {
    tavernel_test::WidgetsApp widgets;
    tavernel_test::XDisplay x;
    tavernel_test::AppHome h;
    Paths paths{h.env(), QString()};
    ServerController server{paths};
    AppShell shell{server, false, [] {}};
    ~Parts() {
      bool stopped = false;
      server.stop([&] { stopped = true; });
      tavernel_test::pumpUntil([&] { return stopped; });
    }
  };

  void SetUp() override {
    if (qgetenv("QT_QPA_PLATFORM") != "xcb") GTEST_SKIP() << "needs an X server (under_screens.sh)";
    f = std::make_unique<Parts>();
    ASSERT_TRUE(f->x.connected());
    if (!tavernel_test::pumpUntil([&] { return f->x.managed(); }, 10000)) GTEST_SKIP() << "no window manager runs";
  }

  // A setup window of the test's own, over a tailnet whose status the test sets.
  struct Setup {
    tavernel_test::FakeTailnet tailnet;
    tavernel_test::MemoryLoginItem loginItem;
    std::unique_ptr<SetupWindow> window;
  };
  std::unique_ptr<Setup> setup(SetupStep step) {
    auto s = std::make_unique<Setup>();
    f->server.setSetupStep(step);
    SetupWindowParts parts;
    parts.pick = tavernel_test::ListPicker().picker();
    parts.loginItem = &s->loginItem;
    parts.openURL = [](const QUrl&) {};
    s->window = std::make_unique<SetupWindow>(f->server, s->tailnet, std::move(parts));
    s->window->setOtherPhone(false);
    return s;
  }

  // A first run: the controller found no config.toml (the shell's own setup window, which that
  // opens, is closed: the test makes its own).
  void firstRun() {
    f->server.start();
    ASSERT_TRUE(tavernel_test::pumpUntil([&] { return f->server.state().kind == State::Kind::needsSetup; }));
    tavernel_test::settle();
    f->shell.closeWindow(QStringLiteral("setup"));
  }

  // Draft folders, paths in the test's home.
  ConfigSettings withFolders(const QStringList& paths) {
    ConfigSettings s;
    s.exists = true;
    for (const QString& path : paths) {
      const QString name = path.section(QLatin1Char('/'), -1);
      s.folders.push_back({name, s.folders.empty() ? QStringLiteral("inbox") : QStringLiteral("library"),
                           f->h.home + QLatin1Char('/') + path, true, 10});
    }
    s.keepTo = s.folders.back().name;
    return s;
  }

  std::unique_ptr<Parts> f;
};

}  // namespace

// The first run's setup window (it opens by itself without config.toml) at its folders page: Back
// and Continue on screen.
TEST_F(OnScreen, TheSetupWindowFitsWithItsButtons) {
  f->server.start();
  ASSERT_TRUE(tavernel_test::pumpUntil([&] { return f->server.state().kind == State::Kind::needsSetup; }));
  auto* setup = dynamic_cast<SetupWindow*>(QApplication::activeWindow());
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* s = dynamic_cast<SetupWindow*>(w); s && s->isVisible()) setup = s;
  ASSERT_TRUE(setup);
  f->server.setSetupStep(SetupStep::folders);
  expectOnScreen(*setup, {setup->button(QStringLiteral("Back")), setup->button(QStringLiteral("Continue"))}, "setup");
  expectScrollsRatherThanSqueezes(*setup->pageScroll(), "setup's folders page");
  QTest::qWait(300);
  screenshot(QStringLiteral("setup-folders"));
  // The page scrolled to its end shows its last control (the Library's Choose…) above the buttons.
  setup->pageScroll()->verticalScrollBar()->setValue(setup->pageScroll()->verticalScrollBar()->maximum());
  QWidget* last = nullptr;
  for (QPushButton* b : setup->page()->findChildren<QPushButton*>())
    if (b->isVisible()) last = b;
  ASSERT_TRUE(last);
  EXPECT_TRUE(globalRect(*setup->pageScroll()->viewport()).contains(globalRect(*last)));
  QTest::qWait(300);  // drawn on the X server
  screenshot(QStringLiteral("setup-folders-scrolled"));

  // Resized by the user to the smallest it allows, the buttons stay.
  setup->resize(setup->minimumSize());
  QTest::qWait(300);
  EXPECT_TRUE(globalRect(*setup).contains(globalRect(*setup->button(QStringLiteral("Continue")))));
}

// Settings on each tab: the save bar with Revert and "Save and Start" on screen, the tabs scrolling.
TEST_F(OnScreen, TheSettingsWindowFitsWithItsSaveBar) {
  auto& settings = dynamic_cast<SettingsWindow&>(f->shell.openWindow(QStringLiteral("settings")));
  EXPECT_TRUE(tavernel_test::pumpUntil([&] { return settings.loaded(); }));
  ConfigSettings s;
  s.exists = true;
  s.folders = {{QStringLiteral("Inbox"), QStringLiteral("inbox"), QStringLiteral("/in"), true, 60},
               {QStringLiteral("Library"), QStringLiteral("library"), QStringLiteral("/lib"), true, 10}};
  s.keepTo = QStringLiteral("Library");
  settings.model().draft.load(s);
  expectOnScreen(settings, {settings.revert(), settings.save()}, "settings");
  for (int tab = 0; tab < settings.tabs()->count(); ++tab) {
    settings.tabs()->setCurrentIndex(tab);
    tavernel_test::settle();
    const auto* scroll = settings.tabs()->currentWidget()->findChild<QScrollArea*>();
    if (!scroll) scroll = qobject_cast<QScrollArea*>(settings.tabs()->currentWidget());
    ASSERT_TRUE(scroll) << tab;
    expectScrollsRatherThanSqueezes(*scroll, "a settings tab");
  }
  settings.tabs()->setCurrentIndex(0);
  QTest::qWait(300);
  screenshot(QStringLiteral("settings-folders"));
}

// The small windows: the "allow" window and the one that stands in for the tray's menu.
TEST_F(OnScreen, TheSmallWindowsFit) {
  QWidget& allow = f->shell.openWindow(QStringLiteral("allow"));
  expectOnScreen(allow, {}, "allow", false);
  allow.close();
  QWidget* menu = f->shell.tray().window();
  ASSERT_TRUE(menu && menu->isVisible());
  QList<QWidget*> buttons;
  for (QPushButton* b : menu->findChildren<QPushButton*>())
    if (b->isVisible()) buttons << b;
  expectOnScreen(*menu, buttons, "the tray's stand-in", false);
}

// A keyboard trip through every page of the setup: after each Tab and Shift+Tab, and where the
// window puts the focus on a new page, the focused control shows whole, however little of the page
// the screen leaves. Return acts on the focused link or button as Space does; the page's primary
// button takes it only when the focus is on no other button.
TEST_F(OnScreen, AKeyboardTripThroughTheSetupAlwaysShowsTheFocus) {
  firstRun();
  auto login = tavernel_test::netStatus("needs-login");
  login.authUrl = QStringLiteral("https://login.example/a/1");
  auto s = setup(SetupStep::welcome);
  SetupWindow& w = *s->window;
  w.show();
  expectOnScreen(w, {}, "setup");
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
  const struct {
    SetupStep step;
    std::optional<NetStatus> net;
    const char* name;
  } pages[] = {{SetupStep::welcome, std::nullopt, "welcome"},
               {SetupStep::folders, std::nullopt, "folders"},
               {SetupStep::tailscale, login, "tailscale"},
               {SetupStep::phone, runningStatus(), "phone"},
               {SetupStep::done, runningStatus(), "done"}};
  for (const auto& page : pages) {
    s->tailnet.set(page.net);
    f->server.setSetupStep(page.step);
    tavernel_test::settle();
    const QString name = QString::fromUtf8(page.name);
    EXPECT_TRUE(focusInView(name + QStringLiteral(" on arrival")));
    for (int i = 0; i < 8; ++i) {
      type(w, Qt::Key_Tab);
      EXPECT_TRUE(focusInView(name + QStringLiteral(", Tab %1").arg(i + 1)));
    }
    for (int i = 0; i < 8; ++i) {
      type(w, Qt::Key_Tab, Qt::ShiftModifier);
      EXPECT_TRUE(focusInView(name + QStringLiteral(", Shift+Tab %1").arg(i + 1)));
    }
  }
  screenshot(QStringLiteral("setup-done-keyboard"));

  // Return on the done page's switch turns it, as Space does; the window stays.
  ASSERT_TRUE(tabTo(w, QStringLiteral("Start Tavernel when I log in")));
  const bool before = w.startAtLogin();
  type(w, Qt::Key_Return);
  EXPECT_NE(w.startAtLogin(), before);
  EXPECT_TRUE(w.isVisible());

  // On the phone page: Return on the link shows the other phone's steps, not the done page; on Back
  // it goes back.
  f->server.setSetupStep(SetupStep::phone);
  tavernel_test::settle();
  ASSERT_TRUE(tabTo(w, QStringLiteral("I don't have an iPhone")));
  type(w, Qt::Key_Return);
  EXPECT_EQ(f->server.setupStep(), SetupStep::phone);
  EXPECT_TRUE(w.otherPhone());
  ASSERT_TRUE(tabTo(w, QStringLiteral("I have an iPhone")));
  type(w, Qt::Key_Return);
  EXPECT_FALSE(w.otherPhone());
  ASSERT_TRUE(tabTo(w, QStringLiteral("Back")));
  type(w, Qt::Key_Return);
  EXPECT_EQ(f->server.setupStep(), SetupStep::tailscale);
  // With the focus on no other button, Return is the primary button's.
  f->server.setSetupStep(SetupStep::phone);
  tavernel_test::settle();
  ASSERT_EQ(focusedText(), QStringLiteral("Continue"));
  type(w, Qt::Key_Return);
  EXPECT_EQ(f->server.setupStep(), SetupStep::done);
}

// The same trip through each tab of Settings, with folders enough to make the list scroll; Return
// on a row's Choose… opens the chooser rather than saving.
TEST_F(OnScreen, AKeyboardTripThroughSettingsAlwaysShowsTheFocus) {
  tavernel_test::ListPicker picks;
  f->shell.pick = picks.picker();
  auto& settings = dynamic_cast<SettingsWindow&>(f->shell.openWindow(QStringLiteral("settings")));
  EXPECT_TRUE(tavernel_test::pumpUntil([&] { return settings.loaded(); }));
  QStringList paths;
  for (int i = 0; i < 10; ++i) paths << QStringLiteral("Sets/%1").arg(2017 + i);
  settings.model().draft.load(withFolders(paths));
  // An edit: the save bar's buttons are Tab stops too.
  settings.model().draft.setName(settings.model().draft.folders().front().id, QStringLiteral("Downloads"));
  expectOnScreen(settings, {settings.revert(), settings.save()}, "settings");
  ASSERT_TRUE(QTest::qWaitForWindowActive(&settings));
  for (int tab = 0; tab < settings.tabs()->count(); ++tab) {
    // From the tab bar as the tab comes up, scrolled to its top: Shift+Tab goes round to the save
    // bar and into the tab from below, Tab into it from above.
    settings.tabs()->setCurrentIndex(tab);
    for (QScrollArea* area : settings.tabs()->currentWidget()->findChildren<QScrollArea*>())
      area->verticalScrollBar()->setValue(0);
    if (auto* area = qobject_cast<QScrollArea*>(settings.tabs()->currentWidget())) area->verticalScrollBar()->setValue(0);
    settings.tabs()->tabBar()->setFocus(Qt::TabFocusReason);
    tavernel_test::settle();
    const QString name = settings.tabs()->tabText(tab);
    for (int i = 0; i < 24; ++i) {
      type(settings, Qt::Key_Tab, Qt::ShiftModifier);
      EXPECT_TRUE(focusInView(name + QStringLiteral(", Shift+Tab %1").arg(i + 1)));
    }
    for (int i = 0; i < 24; ++i) {
      type(settings, Qt::Key_Tab);
      EXPECT_TRUE(focusInView(name + QStringLiteral(", Tab %1").arg(i + 1)));
    }
  }
  settings.tabs()->setCurrentIndex(0);
  settings.tabs()->tabBar()->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(tabTo(settings, QStringLiteral("Choose\u2026")));
  type(settings, Qt::Key_Return);
  EXPECT_EQ(picks.starts->size(), 1);
  EXPECT_FALSE(settings.model().draft.saving());
  screenshot(QStringLiteral("settings-folders-keyboard"));
}

// The phone's code shows whole on arrival at the phone page, however little of the page the screen
// leaves: a camera reads it from a picture of the screen.
TEST_F(OnScreen, ThePhonesCodeIsWholeOnArrival) {
  auto s = setup(SetupStep::phone);
  s->tailnet.set(runningStatus());
  s->window->show();
  expectOnScreen(*s->window, {s->window->button(QStringLiteral("Continue"))}, "setup");
  QTest::qWait(300);  // drawn on the X server
  const QString shot = tavernel_test::screenshotPath(QStringLiteral("setup-phone-") + screenName());
  ASSERT_TRUE(QGuiApplication::primaryScreen()->grabWindow(0).save(shot));
  EXPECT_EQ(tavernel_test::decodedQR(shot), QStringLiteral("https://tavernel.tail1.ts.net/"));
}

// Settings fits in every start, however late the window manager's frame reaches the app: here the
// app's thread is held after the window shows, so that the manager frames it meanwhile and the app
// hears of the frame seconds later.
TEST_F(OnScreen, SettingsFitsHoweverLateItsFrameArrives) {
  for (const int heldMs : {0, 4000}) {
    QWidget& settings = f->shell.openWindow(QStringLiteral("settings"));
    if (heldMs) QThread::msleep(heldMs);
    expectOnScreen(settings, {}, heldMs ? "settings framed late" : "settings");
    settings.close();
    tavernel_test::settle();
  }
}

// A window manager that keeps the window past the screen's edge (or a user who drags it there while
// it is being placed): placing gives way after a few tries, and the window stays where it was put.
TEST_F(OnScreen, PlacingGivesWayToAManagerThatKeepsTheWindowPastTheEdge) {
  auto s = setup(SetupStep::welcome);
  SetupWindow& window = *s->window;
  const QRect available = window.screen()->availableGeometry();
  const QPoint pastTheEdge(available.right() - 200, available.top() + 100);
  // Answers every place where the window would lie whole with one past the screen's right edge, so
  // that the window never sees itself whole; gives up itself after many rounds.
  struct Manager : QObject {
    QWidget& window;
    QRect available;
    QPoint place;
    int moves = 0;
    Manager(QWidget& w, QRect a, QPoint p) : window(w), available(a), place(p) { w.installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override {
      const bool news = event->type() == QEvent::Move || event->type() == QEvent::Resize ||
                        event->type() == QEvent::ActivationChange;
      if (news && moves < 30 &&
          window.windowHandle() && !window.windowHandle()->frameMargins().isNull() &&
          available.contains(window.frameGeometry())) {
        ++moves;
        window.move(place);  // before the window itself hears of the news
      }
      return false;
    }
  } manager(window, available, pastTheEdge);
  window.show();
  // Until the manager gives up, or the window rests where the manager put it.
  int resting = 0;
  tavernel_test::pumpUntil([&] {
    resting = window.pos() == pastTheEdge ? resting + 1 : 0;
    return manager.moves == 30 || resting == 20;
  });
  EXPECT_LT(manager.moves, 30);
  EXPECT_EQ(window.pos(), pastTheEdge);
}

// At its narrowest, Settings still names each folder: its path shortened from the left keeping the
// last folder's name whole, or wrapped.
TEST_F(OnScreen, AtItsNarrowestSettingsKeepsEachFoldersName) {
  auto& settings = dynamic_cast<SettingsWindow&>(f->shell.openWindow(QStringLiteral("settings")));
  EXPECT_TRUE(tavernel_test::pumpUntil([&] { return settings.loaded(); }));
  const QStringList paths = {QStringLiteral("Library"), QStringLiteral("Music/inbox"),
                             QStringLiteral("Volumes/USB Stick/DJ Music/Library of 2026")};
  settings.model().draft.load(withFolders(paths));
  expectOnScreen(settings, {}, "settings");
  settings.resize(settings.minimumSize());
  tavernel_test::pumpUntil([&] { return settings.size() == settings.minimumSize(); }, 5000);
  tavernel_test::settle();
  const auto& rows = settings.folders()->rows();
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(paths.size()));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ElidedLabel& label = *rows[i]->path();
    const QString last = paths[static_cast<qsizetype>(i)].section(QLatin1Char('/'), -1);
    QString shown = label.text();
    shown.remove(QChar(0x200b)).replace(QChar(0x00a0), QLatin1Char(' '));
    EXPECT_TRUE(shown.endsWith(QLatin1Char('/') + last)) << shown.toStdString();
    if (label.wordWrap()) {
      EXPECT_GE(label.height(), label.heightForWidth(label.width())) << shown.toStdString();  // every line shows
    } else {
      EXPECT_LE(label.fontMetrics().horizontalAdvance(label.text()), label.contentsRect().width()) << shown.toStdString();
    }
  }
  QTest::qWait(300);
  screenshot(QStringLiteral("settings-folders-narrowest"));
}
