#include "app_shell.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "support/app_home.hpp"
#include "support/qt_print.hpp"
#include "support/qt_wait.hpp"
#include "ui_support.hpp"

using namespace tavernel;

namespace {

void opensWindowsOnce(const char* scale) {
  tavernel_test::WidgetsApp widgets;
  tavernel_test::AppHome h;
  const Paths paths(h.env(), QString());
  ServerController server(paths);
  int quits = 0;
  AppShell shell(server, false, [&] { ++quits; });
  ASSERT_TRUE(shell.tray().window());
  EXPECT_TRUE(shell.tray().window()->isVisible());
  EXPECT_FALSE(shell.tray().window()->findChildren<QLabel*>().isEmpty());

  // Launch requests open their windows at the asked place.
  shell.openRequested(launchRequests(QStringLiteral("phone"), QStringLiteral("general")));
  EXPECT_EQ(server.setupStep(), SetupStep::phone);
  EXPECT_EQ(server.settingsTab(), SettingsTab::general);

  QWidget& allow = shell.openWindow(QStringLiteral("allow"));
  EXPECT_EQ(&shell.openWindow(QStringLiteral("allow")), &allow);  // created once
  EXPECT_EQ(allow.windowTitle(), QStringLiteral("Allow a Device"));
  EXPECT_EQ(allow.width(), 460);
  EXPECT_TRUE(allow.isVisible());
  EXPECT_TRUE(tavernel_test::saveScreenshot(allow, QStringLiteral("allow-none-x") + QString::fromUtf8(scale)));
  EXPECT_TRUE(tavernel_test::saveScreenshot(*shell.tray().window(), QStringLiteral("fallback-x") + QString::fromUtf8(scale)));
  EXPECT_EQ(shell.openWindow(QStringLiteral("settings")).windowTitle(), QStringLiteral("Tavernel Settings"));
  EXPECT_EQ(shell.openWindow(QStringLiteral("setup")).windowTitle(), QStringLiteral("Welcome to Tavernel"));

  // Closing the fallback window leaves the app running; Quit runs the quit sequence.
  shell.tray().window()->close();
  EXPECT_EQ(quits, 0);
  for (QPushButton* b : shell.tray().window()->findChildren<QPushButton*>())
    if (b->text().startsWith(QStringLiteral("Quit Tavernel"))) b->click();
  EXPECT_EQ(quits, 1);
}

}  // namespace

TEST(AppShell, OpensWindowsOnceAndQuitsThroughTheSequence) { opensWindowsOnce("1"); }

TEST(AppShell, AtScaleTwo) {
  qputenv("QT_SCALE_FACTOR", "2");
  opensWindowsOnce("2");
}
