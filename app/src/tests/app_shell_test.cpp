#include "app_shell.hpp"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <filesystem>

#include "settings_window.hpp"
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

// Settings closed and opened again while a save runs: the save (its `settings set` and the restart)
// still ends, and the new window starts afresh.
TEST(AppShell, ASaveOutlivesItsClosedWindow) {
  tavernel_test::WidgetsApp widgets;
  tavernel_test::AppHome h;
  h.writeConfig(QStringLiteral("127.0.0.1:%1").arg(tavernel_test::freePort()));
  const Paths paths(h.env(), QString());
  ServerController server(paths);
  AppShell shell(server, false, [] {});
  auto* first = dynamic_cast<SettingsWindow*>(&shell.openWindow(QStringLiteral("settings")));
  ASSERT_TRUE(first);
  ASSERT_TRUE(tavernel_test::pumpUntil([&] { return first->loaded(); }, 30000));
  first->phone()->logins()->setPlainText(QStringLiteral("friend@example.com"));
  first->save()->click();
  ASSERT_TRUE(first->model().draft.saving());
  first->close();
  auto* second = dynamic_cast<SettingsWindow*>(&shell.openWindow(QStringLiteral("settings")));
  EXPECT_NE(second, first);
  EXPECT_FALSE(second->model().draft.saving());
  EXPECT_TRUE(tavernel_test::pumpUntil([&] {
    return morvel_test::read_file(h.dir / "config" / "config.toml").find("friend@example.com") != std::string::npos;
  }, 30000));
  EXPECT_TRUE(tavernel_test::pumpUntil([&] { return server.state().kind == State::Kind::running; }, 30000));
  bool stopped = false;
  server.stop([&] { stopped = true; });
  EXPECT_TRUE(tavernel_test::pumpUntil([&] { return stopped; }, 10000));
}

TEST(AppShell, OpensWindowsOnceAndQuitsThroughTheSequence) { opensWindowsOnce("1"); }

TEST(AppShell, AtScaleTwo) {
  qputenv("QT_SCALE_FACTOR", "2");
  opensWindowsOnce("2");
}

// The desktop's opener (xdg-open) fails, as it does without a handler: the app says so, with the
// path or address to open by hand; one that opens says nothing.
TEST(AppShell, AFailedOpenerIsReportedWithThePathToOpenByHand) {
  tavernel_test::WidgetsApp widgets;
  tavernel_test::AppHome h;
  // A stand-in xdg-open first on the PATH: it notes what it was given and ends with the status asked.
  const auto bin = h.dir / "bin";
  h.dir.write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >>\"$(dirname \"$0\")/opened\"\n"
                                            "exit \"$(cat \"$(dirname \"$0\")/status\")\"\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const QByteArray path = qgetenv("PATH");
  qputenv("PATH", QByteArray::fromStdString(bin.string()) + ':' + path);
  const auto opened = [&] { return std::filesystem::exists(bin / "opened") ? morvel_test::read_file(bin / "opened") : std::string(); };
  const Paths paths(h.env(), QString());
  ServerController server(paths);
  AppShell shell(server, false, [] {});
  const auto reported = [&] { return shell.openFailedWindow() && shell.openFailedWindow()->isVisible(); };

  h.dir.write("bin/status", "3\n");
  shell.handle(MenuAction::showLog);
  ASSERT_TRUE(tavernel_test::pumpUntil(reported, 10000));
  OpenFailedWindow& notice = *shell.openFailedWindow();
  EXPECT_EQ(notice.windowTitle(), QStringLiteral("Couldn't Open the Log"));
  EXPECT_EQ(notice.message().text(),
            QStringLiteral("Tavernel couldn't show its log: xdg-open found no program to open it with (status 3)."));
  EXPECT_EQ(notice.target().text(), paths.logFile());
  EXPECT_EQ(opened(), paths.logFile().toStdString() + "\n");
  EXPECT_TRUE(tavernel_test::saveScreenshot(notice, QStringLiteral("open-failed-log-x%1").arg(notice.devicePixelRatioF())));
  // It opens with the focus on OK, the default button, its ring showing.
  QApplication::setActiveWindow(&notice);
  QCoreApplication::processEvents();
  ASSERT_TRUE(qobject_cast<QPushButton*>(notice.focusWidget()));
  EXPECT_EQ(qobject_cast<QPushButton*>(notice.focusWidget())->text(), QStringLiteral("OK"));
  EXPECT_TRUE(tavernel_test::showsFocusMark(*notice.focusWidget()));
  // Return on Copy copies, as Space does; the window stays.
  for (QPushButton* b : notice.findChildren<QPushButton*>())
    if (b->text() == QStringLiteral("Copy")) b->setFocus();
  QTest::keyClick(notice.focusWidget(), Qt::Key_Return);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), paths.logFile());
  EXPECT_TRUE(notice.isVisible());
  notice.close();

  // The settings' Open Config Folder, and Open Tavernel (the menu's, and the setup's done page's).
  auto& settings = dynamic_cast<SettingsWindow&>(shell.openWindow(QStringLiteral("settings")));
  for (QPushButton* b : settings.general()->findChildren<QPushButton*>())
    if (b->text() == QStringLiteral("Open Config Folder")) b->click();
  ASSERT_TRUE(tavernel_test::pumpUntil(reported, 10000));
  EXPECT_EQ(notice.target().text(), paths.configDir());
  // Opened afresh, Return is OK's: the window closes.
  QApplication::setActiveWindow(&notice);
  QTest::keyClick(notice.focusWidget() ? notice.focusWidget() : static_cast<QWidget*>(&notice), Qt::Key_Return);
  EXPECT_FALSE(notice.isVisible());
  shell.openWithDesktop(QUrl(QStringLiteral("http://127.0.0.1:8765/")), OpenTarget::tavernel);
  ASSERT_TRUE(tavernel_test::pumpUntil(reported, 10000));
  EXPECT_EQ(notice.windowTitle(), QStringLiteral("Couldn't Open Tavernel"));
  EXPECT_EQ(notice.target().text(), QStringLiteral("http://127.0.0.1:8765/"));
  EXPECT_TRUE(tavernel_test::saveScreenshot(notice, QStringLiteral("open-failed-tavernel-x%1").arg(notice.devicePixelRatioF())));
  notice.close();

  // An opener that opens: nothing to say.
  h.dir.write("bin/status", "0\n");
  const size_t before = opened().size();
  shell.handle(MenuAction::showLog);
  ASSERT_TRUE(tavernel_test::pumpUntil([&] { return opened().size() > before; }, 10000));
  QTest::qWait(200);
  EXPECT_FALSE(reported());
  qputenv("PATH", path);
}
