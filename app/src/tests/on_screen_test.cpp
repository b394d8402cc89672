// The windows on real screens (run by under_screens.sh: Xvfb with openbox on screens of 1280 x 720,
// 1366 x 768 and 1920 x 1080 pixels, at scale 1 and 2): each comes up whole on the screen, frame
// included, with its buttons on it; where the screen is smaller than the window its content
// scrolls instead of being squeezed, and the user can make it smaller still, or larger.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLayout>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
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
  QTest::qWait(300);
  const QRect available = window.screen()->availableGeometry();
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
