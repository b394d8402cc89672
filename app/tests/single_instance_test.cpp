// A second start of the built `tavernel` hands over to the copy that runs (here, this test program
// holding the user's lock and socket) and ends with status 0; the running copy shows what it
// asked for.

#include "single_instance.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QProcess>

#include "app_shell.hpp"
#include "support/app_home.hpp"
#include "support/qt_print.hpp"
#include "support/qt_wait.hpp"

using namespace tavernel;

namespace {

// Runs the built app with `env` to its end while this program answers; its exit code, -1 on a crash
// or when it didn't end.
int launchAgain(const tavernel_test::AppHome& h, const QProcessEnvironment& env) {
  QProcess again;
  again.setProcessEnvironment(env);
  again.start(h.tavernel, {});
  if (!tavernel_test::pumpUntil([&] { return again.state() == QProcess::NotRunning; }, 15000)) return -1;
  return again.exitStatus() == QProcess::NormalExit ? again.exitCode() : -1;
}

QWidget* shownWindow(const QString& title) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->windowTitle() == title) return w;
  return nullptr;
}

}  // namespace

TEST(SingleInstance, ASecondLaunchHandsOverAndEnds) {
  tavernel_test::AppHome h;
  const QProcessEnvironment env = h.env();
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char name[] = "single_instance_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  Paths paths(env, QString());
  ServerController server(paths);  // never started: the handover needs no server
  AppShell shell(server, false, [] {});
  SingleInstance first(env);
  ASSERT_EQ(first.claim(SingleInstance::requestOf(std::nullopt, std::nullopt)), SingleInstance::Role::first)
      << first.error().toStdString();
  QObject::connect(&first, &SingleInstance::handedOver, &shell,
                   [&](std::optional<QString> setup, std::optional<QString> settings) {
                     shell.launchedAgain(launchRequests(setup, settings));
                   });

  // The window that stands in for the menu was closed: a bare second start brings it back.
  FallbackWindow* menu = shell.tray().window();
  ASSERT_TRUE(menu);
  menu->close();
  EXPECT_EQ(launchAgain(h, env), 0);
  EXPECT_TRUE(tavernel_test::pumpUntil([&] { return menu->isVisible(); }, 5000));

  // A start that asks for the settings at the General tab gets them.
  QProcessEnvironment general = env;
  general.insert(QStringLiteral("MORVEL_SHOW_SETTINGS"), QStringLiteral("general"));
  EXPECT_EQ(launchAgain(h, general), 0);
  EXPECT_TRUE(tavernel_test::pumpUntil([&] { return shownWindow(QStringLiteral("Tavernel Settings")) != nullptr; }, 5000));
  EXPECT_EQ(server.settingsTab(), SettingsTab::general);

  // Requests travel whole, odd values included.
  const QByteArray request = SingleInstance::requestOf(QStringLiteral("phone\nend"), std::nullopt);
  EXPECT_TRUE(request.endsWith("\nend\n"));
  EXPECT_EQ(request.count('\n'), 2);
}
