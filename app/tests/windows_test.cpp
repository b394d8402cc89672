// The setup wizard and the settings window in this process, on the app's controller supervising
// the built `morvel`, which runs the stand-in tailnet helper: a first run from no config.toml to a
// signed-in Mac whose phone opened Tavernel, then folders, keep-to and logins changed and saved,
// and a save the server rejects; and a login allowed while the settings window holds an edit.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include "app_shell.hpp"
#include "device_request.hpp"
#include "settings_window.hpp"
#include "setup_window.hpp"
#include "support/app_home.hpp"
#include "support/qt_print.hpp"
#include "support/qt_wait.hpp"
#include "support_tailnet.hpp"

using namespace tavernel;
using namespace tavernel_test::tailnet;

namespace {

const auto windowWaitFor = tavernel_test::pumpUntil;

bool shows(QWidget& w, const QString& text) {
  for (QLabel* l : w.findChildren<QLabel*>())
    if (l->isVisible() && l->text() == text) return true;
  return false;
}

QPushButton* visible(QWidget& w, const QString& text) {
  QCoreApplication::processEvents();
  for (QPushButton* b : w.findChildren<QPushButton*>())
    if (b->isVisible() && b->text() == text) return b;
  return nullptr;
}

QString decodedQR(QWidget& w) {
  for (QWidget* code : w.findChildren<QWidget*>()) {
    if (!code->isVisible() || !code->accessibleName().startsWith(QStringLiteral("QR code for"))) continue;
    const QString png = QDir::temp().filePath(QStringLiteral("tavernel-windows-test-qr.png"));
    code->grab().save(png);
    QProcess zbar;
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), png});
    zbar.waitForFinished(10'000);
    QFile::remove(png);
    return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
  }
  return {};
}

bool serverRunning(const ServerController& s) { return s.state().kind == State::Kind::running; }

// Save and Restart: the save ends without an error and the server runs again.
::testing::AssertionResult savedAndRestarted(SettingsWindow& settings, const ServerController& server) {
  settings.save()->click();
  if (!windowWaitFor([&] { return !settings.model().draft.saving(); }, 60000)) return ::testing::AssertionFailure() << "still saving";
  if (const auto& error = settings.model().draft.error()) return ::testing::AssertionFailure() << error->message.toStdString();
  if (!windowWaitFor([&] { return serverRunning(server); }, 30000)) return ::testing::AssertionFailure() << "not running";
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST(Windows, FirstRunThroughTheWizardThenSettingsSavedAndRejected) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  Tailnet t(false);
  int argc = 1;
  char name[] = "tavernel_windows_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  ServerController server(*t.paths, WatcherOptions{0.2, {}, nullptr});
  AppShell shell(server, false, [] {});
  QStringList picks;
  shell.pick = [&](QWidget*, const QString&, const std::function<void(const QString&)>& chosen) {
    if (!picks.isEmpty()) chosen(picks.takeFirst());
  };

  // No config.toml: the setup window opens on its own, at the welcome page.
  server.start();
  ASSERT_TRUE(windowWaitFor([&] { return server.state().kind == State::Kind::needsSetup; }, 30000));
  auto& setup = dynamic_cast<SetupWindow&>(shell.openWindow(QStringLiteral("setup")));
  ASSERT_TRUE(setup.isVisible());
  EXPECT_TRUE(setup.firstRun());
  setup.button(QStringLiteral("Get Started"))->click();
  setup.button(QStringLiteral("Continue"))->click();
  ASSERT_TRUE(windowWaitFor([&] { return server.setupStep() == SetupStep::tailscale && !setup.saving(); }, 30000));
  EXPECT_FALSE(setup.folderError());
  EXPECT_TRUE(std::filesystem::is_directory(t.h.dir / "Music" / "inbox"));
  EXPECT_TRUE(std::filesystem::is_directory(t.h.dir / "Music" / "library"));
  ASSERT_TRUE(windowWaitFor([&] { return serverRunning(server); }, 30000));
  QProcess check;
  check.setProcessEnvironment(t.paths->environment());
  check.start(t.h.morvel, t.paths->globalArgs() + QStringList{QStringLiteral("check-config")});
  ASSERT_TRUE(check.waitForFinished(30000));
  EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardError().toStdString();

  // Sign in from the Tailscale page; once the tailnet runs, Continue leads to the phone page.
  ASSERT_TRUE(windowWaitFor([&] { return visible(setup, QStringLiteral("Sign In\u2026")) != nullptr; }, 15000));
  visible(setup, QStringLiteral("Sign In\u2026"))->click();
  ASSERT_TRUE(windowWaitFor([&] { return !t.browsed().empty(); }, 10000));
  EXPECT_EQ(t.browsed(), "https://login.example.invalid/a/first\n");
  t.setScenario(k_running);
  ASSERT_TRUE(windowWaitFor([&] { return shows(setup, QStringLiteral("Signed in as dj@example.com")); }, 15000));
  ASSERT_TRUE(windowWaitFor([&] { return setup.button(QStringLiteral("Continue"))->isEnabled(); }, 5000));
  setup.button(QStringLiteral("Continue"))->click();
  EXPECT_EQ(server.setupStep(), SetupStep::phone);
  if (!QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty()) {
    QString read;
    windowWaitFor([&] { return !(read = decodedQR(setup)).isEmpty(); }, 5000);
    EXPECT_EQ(read, QStringLiteral("http://tavernel.tail-x.ts.net/"));
  }

  // The owner's phone opens Tavernel through the relay: the page sees the visit.
  ASSERT_TRUE(windowWaitFor([&] { return t.relayPort() != 0; }, 10000));
  int status = 0;
  EXPECT_TRUE(windowWaitFor([&] { return (status = relayGet(t.relayPort(), "127.0.0.2", "/api/me", k_iphone)) == 200; }, 10000))
      << status << " " << t.config();
  EXPECT_TRUE(windowWaitFor([&] { return shows(setup, QStringLiteral("Your iPhone opened Tavernel.")); }, 15000));

  // A refused phone while the phone page shows: one prompt, in the page; no "allow" window over it.
  int windowRequests = 0;
  QObject::connect(&server, &ServerController::wantsAllowWindowChanged, [&](bool wants) { windowRequests += wants; });
  EXPECT_EQ(relayGet(t.relayPort(), "127.0.0.5", "/api/tracks", k_iphone), 403);
  ASSERT_TRUE(windowWaitFor([&] { return shows(setup, QStringLiteral("friend@example.com wants to open Tavernel")); }, 15000));
  windowWaitFor([] { return false; }, 600);  // a few more passes of the watcher
  EXPECT_EQ(windowRequests, 0);
  for (QWidget* w : QApplication::topLevelWidgets())
    EXPECT_FALSE(w->isVisible() && w->windowTitle() == QStringLiteral("Allow a Device"));
  visible(setup, QStringLiteral("Don't Allow"))->click();
  EXPECT_TRUE(windowWaitFor([&] { return !shows(setup, QStringLiteral("friend@example.com wants to open Tavernel")); }, 5000));

  // Done: Close writes the autostart entry.
  setup.button(QStringLiteral("Continue"))->click();
  setup.button(QStringLiteral("Close"))->click();
  EXPECT_FALSE(setup.isVisible());
  EXPECT_TRUE(std::filesystem::exists(t.h.dir / "xdg-config" / "autostart" / "app.tavernel.desktop"));

  // Settings: add a library, rename the Inbox, keep to the new library, one more login; save.
  auto& settings = dynamic_cast<SettingsWindow&>(shell.openWindow(QStringLiteral("settings")));
  ASSERT_TRUE(windowWaitFor([&] { return settings.loaded(); }, 30000));
  FoldersTab& folders = *settings.folders();
  ASSERT_EQ(folders.rows().size(), 2u);
  std::filesystem::create_directories(t.h.dir / "Crates");
  picks << t.h.home + QStringLiteral("/Crates");
  visible(settings, QStringLiteral("Add Library Folder\u2026"))->click();
  ASSERT_EQ(folders.rows().size(), 3u);
  folders.rows()[0]->name()->clear();
  QTest::keyClicks(folders.rows()[0]->name(), QStringLiteral("Downloads"));
  folders.keepTo()->setCurrentIndex(1);
  emit folders.keepTo()->activated(1);
  settings.phone()->logins()->setPlainText(settings.phone()->logins()->toPlainText() + QStringLiteral("\nfriend@example.com"));
  ASSERT_TRUE(settings.save()->isEnabled());
  ASSERT_TRUE(savedAndRestarted(settings, server));
  const std::string saved = t.config();
  EXPECT_NE(saved.find("name = \"Downloads\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("keep_to = \"Crates\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"friend@example.com\""), std::string::npos) << saved;
  ASSERT_TRUE(server.settings());
  EXPECT_EQ(server.settings()->folders.size(), 3);
  EXPECT_FALSE(settings.model().draft.changed());

  // A folder inside the Inbox is refused: the error shows below the list, the file is unchanged.
  picks << t.h.home + QStringLiteral("/Music/inbox");
  visible(settings, QStringLiteral("Add Library Folder\u2026"))->click();
  settings.save()->click();
  ASSERT_TRUE(windowWaitFor([&] { return !settings.model().draft.saving(); }, 30000));
  ASSERT_TRUE(settings.model().draft.error());
  QCoreApplication::processEvents();
  EXPECT_TRUE(folders.listError()->isVisible()) << settings.model().draft.error()->message.toStdString();
  EXPECT_FALSE(settings.barError()->isVisible());
  EXPECT_EQ(t.config(), saved);
  EXPECT_TRUE(serverRunning(server));

  bool stopped = false;
  server.stop([&] { stopped = true; });
  ASSERT_TRUE(windowWaitFor([&] { return stopped; }, 10000));
}

// A login allowed in the "Allow a Device" window while Settings holds an unsaved edit: the later
// Save keeps the login (the phone stays allowed) and the edit lands too.
TEST(Windows, ALoginAllowedWhileSettingsHoldAnEditSurvivesItsSave) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  Tailnet t;
  t.setScenario(k_running);
  int argc = 1;
  char name[] = "tavernel_windows_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  ServerController server(*t.paths, WatcherOptions{0.2, {}, nullptr});
  AppShell shell(server, false, [] {});
  server.start();
  ASSERT_TRUE(windowWaitFor([&] { return serverRunning(server); }, 30000));

  // Library renamed to Crates, not saved yet.
  auto& settings = dynamic_cast<SettingsWindow&>(shell.openWindow(QStringLiteral("settings")));
  ASSERT_TRUE(windowWaitFor([&] { return settings.loaded(); }, 30000));
  ASSERT_EQ(settings.folders()->rows().size(), 2u);
  QLineEdit* library = settings.folders()->rows()[1]->name();
  library->setFocus();
  library->selectAll();
  QTest::keyClicks(library, QStringLiteral("Crates"));
  ASSERT_TRUE(settings.model().draft.changed());

  // A refused phone; Allow in the "Allow a Device" window writes its login and restarts the server.
  ASSERT_TRUE(windowWaitFor([&] { return t.relayPort() != 0; }, 10000));
  EXPECT_EQ(relayGet(t.relayPort(), "127.0.0.5", "/api/tracks", k_iphone), 403);
  AllowDeviceView* allow = nullptr;
  ASSERT_TRUE(windowWaitFor([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* v = dynamic_cast<AllowDeviceView*>(w); v && v->isVisible()) allow = v;
    return allow != nullptr;
  }, 15000));
  allow->banner().allowButton().click();
  ASSERT_TRUE(windowWaitFor([&] { return !server.allowing() && serverRunning(server); }, 60000));
  EXPECT_NE(t.config().find("friend@example.com"), std::string::npos);
  EXPECT_TRUE(settings.model().draft.changed());  // the edit waits in the window

  // Save and Restart: the rename lands and the allowed login stays.
  ASSERT_TRUE(savedAndRestarted(settings, server));
  const std::string saved = t.config();
  EXPECT_NE(saved.find("name = \"Crates\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("friend@example.com"), std::string::npos) << saved;
  EXPECT_TRUE(settings.model().draft.logins().contains(QStringLiteral("friend@example.com")));
  int status = 0;
  EXPECT_TRUE(windowWaitFor([&] {
    return t.relayPort() != 0 && (status = relayGet(t.relayPort(), "127.0.0.5", "/api/tracks", k_iphone)) == 200;
  }, 15000)) << status;

  bool stopped = false;
  server.stop([&] { stopped = true; });
  ASSERT_TRUE(windowWaitFor([&] { return stopped; }, 10000));
}
