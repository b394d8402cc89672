// The tray on a real X server (run by under_xvfb.sh): a tray host that starts after the app is
// adopted, and a left click on the icon opens the menu. The host is a stand-in that owns the
// tray selection and announces itself as panels do; it never embeds the icon.

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTest>

#include <cstring>
#include <memory>

#include "app_shell.hpp"
#include "support/app_home.hpp"
#include "support/qt_print.hpp"
#include "support/qt_wait.hpp"
#include "tray_menu.hpp"
#include "ui_support.hpp"
#include "x_support.hpp"

using namespace tavernel;

TEST(TrayHost, ALateTrayHostIsAdoptedAndALeftClickOpensTheMenu) {
  if (qgetenv("QT_QPA_PLATFORM") != "xcb") GTEST_SKIP() << "needs an X server (under_xvfb.sh)";
  tavernel_test::WidgetsApp widgets;
  tavernel_test::StandInTrayHost host;
  ASSERT_TRUE(host.connected());
  TrayMenu tray(true, &QSystemTrayIcon::isSystemTrayAvailable, std::chrono::milliseconds(50));
  tray.show(menuEntries({State::of(State::Kind::running), {}, {}}), true);
  ASSERT_FALSE(tray.hasTray());  // no panel yet: the window stands in
  ASSERT_TRUE(tray.window()->isVisible());

  host.start();
  ASSERT_TRUE(tavernel_test::pumpUntil([&] { return tray.hasTray(); }, 10000));
  EXPECT_FALSE(tray.window()->isVisible());

  // The icon's own widget takes a left click as the platform delivers it.
  QWidget* icon = nullptr;
  tavernel_test::pumpUntil([&] {
    for (QWidget* w : QApplication::allWidgets())
      if (std::strcmp(w->metaObject()->className(), "QSystemTrayIconSys") == 0) icon = w;
    return icon != nullptr;
  }, 5000);
  if (icon) {
    QTest::mouseClick(icon, Qt::LeftButton, {}, QPoint(4, 4));
  } else {
    emit tray.trayIcon()->activated(QSystemTrayIcon::Trigger);  // another tray back end
  }
  EXPECT_TRUE(tavernel_test::pumpUntil([&] { return tray.menu().isVisible(); }, 5000));
  EXPECT_TRUE(tavernel_test::saveScreenshot(tray.menu(), QStringLiteral("tray-menu-left-click")));
}

// The done page says where the app lives while a tray runs: in the tray, or, where the user turned
// the icon off (TAVERNEL_NO_TRAY), in the small window, because of that choice (the tray is there).
TEST(TrayHost, TheDonePageSaysWhereTheAppLivesWhileATrayRuns) {
  if (qgetenv("QT_QPA_PLATFORM") != "xcb") GTEST_SKIP() << "needs an X server (under_window_manager.sh)";
  for (const bool useTray : {true, false}) {
    tavernel_test::WidgetsApp widgets;
    tavernel_test::StandInTrayHost host;
    ASSERT_TRUE(host.connected());
    host.start();
    ASSERT_TRUE(tavernel_test::pumpUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000));
    tavernel_test::AppHome h;
    const Paths paths(h.env(), QString());
    ServerController server(paths);
    AppShell shell(server, useTray, [] {});
    EXPECT_EQ(shell.tray().hasTray(), useTray);
    server.setSetupStep(SetupStep::done);
    QWidget& setup = shell.openWindow(QStringLiteral("setup"));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&setup, 10000));
    QStringList shown;
    for (const QLabel* l : setup.findChildren<QLabel*>())
      if (l->isVisible()) shown << l->text();
    const QString page = shown.join(QLatin1Char('\n'));
    EXPECT_EQ(page.contains(QStringLiteral("It lives in the system tray.")), useTray) << page.toStdString();
    EXPECT_EQ(page.contains(QStringLiteral("As you turned off its icon in the system tray (TAVERNEL_NO_TRAY), it "
                                           "lives in the small window named \u201cTavernel\u201d")),
              !useTray)
        << page.toStdString();
    EXPECT_FALSE(page.contains(QStringLiteral("isn't available"))) << page.toStdString();
    EXPECT_TRUE(tavernel_test::saveScreenshot(
        setup, QStringLiteral("setup-done-%1-x%2").arg(useTray ? "tray" : "tray-turned-off").arg(setup.devicePixelRatioF())));
    setup.close();
  }
}
