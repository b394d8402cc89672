// The windows under a real window manager (run by under_window_manager.sh: Xvfb and openbox): what
// the X server holds about them and how the manager stacks them after a real pointer click.

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app_shell.hpp"
#include "support/app_home.hpp"
#include "support/qt_print.hpp"
#include "support/qt_wait.hpp"
#include "ui_support.hpp"
#include "x_support.hpp"

using namespace tavernel;
using tavernel_test::XDisplay;

namespace {

// Bottom to top, as the window manager stacks its windows; -1 when it doesn't list the window.
long stackingIndex(XDisplay& x, const QWidget& w) {
  const std::vector<uint32_t> stack = x.rootProperty("_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW);
  const auto it = std::find(stack.begin(), stack.end(), static_cast<uint32_t>(w.winId()));
  return it == stack.end() ? -1 : static_cast<long>(it - stack.begin());
}


// The "allow" window is a dialog for Settings (the X server holds its type and WM_TRANSIENT_FOR), and
// a real click on the part of Settings that the smaller window, centred on it, leaves free makes
// Settings the active window while the window manager keeps the dialog above it.
void staysAboveSettingsAfterAClick(XDisplay& x, QWidget& settings, QWidget& allow, const QString& shot) {
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&allow, 10000));
  ASSERT_TRUE(tavernel_test::pumpUntil([&] { return stackingIndex(x, allow) > stackingIndex(x, settings); }, 10000));
  const auto allowId = static_cast<uint32_t>(allow.winId());
  EXPECT_EQ(x.property(allowId, "WM_TRANSIENT_FOR", XCB_ATOM_WINDOW),
            std::vector<uint32_t>{static_cast<uint32_t>(settings.winId())});
  // The type the manager takes is the list's first (NORMAL may follow as the fallback).
  const std::vector<uint32_t> types = x.property(allowId, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM);
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), x.atom("_NET_WM_WINDOW_TYPE_DIALOG"));

  const QRect free = settings.frameGeometry();
  ASSERT_LT(free.left() + 20, allow.frameGeometry().left());
  allow.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&allow, 10000));
  // Qt's positions are scaled (QT_SCALE_FACTOR); the X server's are its own pixels.
  x.click((QPointF(free.left() + 20, free.center().y()) * settings.devicePixelRatioF()).toPoint());
  EXPECT_TRUE(tavernel_test::pumpUntil([&] { return QApplication::activeWindow() == &settings; }, 10000));
  QTest::qWait(300);  // anything the manager restacks after the click
  EXPECT_GT(stackingIndex(x, allow), stackingIndex(x, settings));
  EXPECT_TRUE(allow.isVisible());
  EXPECT_TRUE(QGuiApplication::primaryScreen()->grabWindow(0).save(
      tavernel_test::screenshotPath(shot + QStringLiteral("-x%1").arg(settings.devicePixelRatioF()))));
}

// A manager that has only just started may not yet give a new window the focus: asked again.
bool becomesActive(QWidget& w) {
  return tavernel_test::pumpUntil([&] {
    if (!QTest::qWaitForWindowActive(&w, 500)) w.activateWindow();
    return w.isActiveWindow();
  }, 10000);
}

// The app's windows on the X server with its window manager; the test is skipped without them.
class WindowManager : public ::testing::Test {
 protected:
  struct Parts {
    tavernel_test::WidgetsApp widgets;
    XDisplay x;
    tavernel_test::AppHome h;
    Paths paths{h.env(), QString()};
    ServerController server{paths};
    AppShell shell{server, false, [] {}};
  };

  void SetUp() override {
    if (qgetenv("QT_QPA_PLATFORM") != "xcb") GTEST_SKIP() << "needs an X server (under_window_manager.sh)";
    f = std::make_unique<Parts>();
    ASSERT_TRUE(f->x.connected());
    if (!tavernel_test::pumpUntil([&] { return f->x.managed(); }, 10000)) GTEST_SKIP() << "no window manager runs";
  }

  std::unique_ptr<Parts> f;
};

}  // namespace

// Asked for from Settings, the "allow" window opens as its dialog.
TEST_F(WindowManager, TheAllowWindowStaysAboveSettingsAfterAClickInSettings) {
  QWidget& settings = f->shell.openWindow(QStringLiteral("settings"));
  ASSERT_TRUE(becomesActive(settings));
  QWidget& allow = f->shell.openWindow(QStringLiteral("allow"));
  staysAboveSettingsAfterAClick(f->x, settings, allow, QStringLiteral("allow-above-settings-after-click"));
}

// Opened by itself before Settings (transient for no window), then brought back from the menu while
// Settings shows: it becomes the dialog of Settings now, not at some later opening.
TEST_F(WindowManager, TheAllowWindowBroughtBackOverSettingsBecomesItsDialog) {
  QWidget& first = f->shell.openWindow(QStringLiteral("allow"));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&first, 10000));
  QWidget& settings = f->shell.openWindow(QStringLiteral("settings"));
  ASSERT_TRUE(becomesActive(settings));
  QWidget& allow = f->shell.openWindow(QStringLiteral("allow"));  // the menu's Allow entry
  EXPECT_EQ(&allow, &first);
  staysAboveSettingsAfterAClick(f->x, settings, allow, QStringLiteral("allow-brought-back-over-settings"));
}
