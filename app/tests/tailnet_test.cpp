// The app's controller and menu in this process, supervising the built `morvel`, which runs the
// stand-in tailnet helper from a scenario file: sign-in, the phone address, a refused phone
// allowed or dismissed, sign-out and a new sign-in. The browser is a script that notes addresses.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>

#include <memory>
#include <regex>

#include "app_shell.hpp"
#include "device_request.hpp"
#include "support/app_home.hpp"
#include "support/qt_print.hpp"
#include "support/qt_wait.hpp"
#include "support_tailnet.hpp"

using namespace tavernel;

namespace {

const auto waitFor = tavernel_test::pumpUntil;
using namespace tavernel_test::tailnet;

bool isRunning(const ServerController& s) { return s.state().kind == State::Kind::running; }

}  // namespace

TEST(Tailnet, SignInPhoneAddressAllowDontAllowAndANewSignIn) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  Tailnet t;
  int argc = 1;
  char name[] = "tavernel_tailnet_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  ServerController server(*t.paths, WatcherOptions{0.2, {}, nullptr});
  AppShell shell(server, false, [] {});
  int windowRequests = 0;
  QObject::connect(&server, &ServerController::wantsAllowWindowChanged, [&](bool w) { windowRequests += w; });
  const auto entries = [&] { return menuEntries({server.state(), server.waitingDevice(), server.net()}); };
  const auto hasEntry = [&](const char* text) {
    for (const MenuEntry& e : entries())
      if (e.text == QString::fromUtf8(text)) return true;
    return false;
  };

  server.start();
  ASSERT_TRUE(waitFor([&] { return isRunning(server); }, 30000));

  // Needs sign-in: no phone address yet; Sign In opens the tailnet's page in the browser.
  ASSERT_TRUE(waitFor([&] { return server.net() && server.net()->authUrl; }, 15000));
  EXPECT_EQ(server.net()->state, QStringLiteral("needs-login"));
  EXPECT_FALSE(hasEntry("Copy Phone Address"));
  EXPECT_TRUE(hasEntry("Set Up Phone…"));
  ASSERT_TRUE(server.signIn());
  EXPECT_TRUE(server.signingIn());
  ASSERT_TRUE(waitFor([&] { return !t.browsed().empty(); }, 10000));
  EXPECT_EQ(t.browsed(), "https://login.example.invalid/a/first\n");

  // The tailnet runs: the sign-in is over and the menu offers the phone's address.
  t.setScenario(k_running);
  ASSERT_TRUE(waitFor([&] { return server.net() && server.net()->state == QLatin1String("running"); }, 15000));
  EXPECT_FALSE(server.signingIn());
  ASSERT_TRUE(server.net()->phoneURL());
  EXPECT_EQ(server.net()->phoneURL()->toString(), QStringLiteral("http://tavernel.tail-x.ts.net/"));
  EXPECT_TRUE(hasEntry("Copy Phone Address"));
  shell.handle(MenuAction::copyPhone);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("http://tavernel.tail-x.ts.net/"));

  // A phone whose login isn't allowed is refused; the "allow" window opens once for it.
  ASSERT_TRUE(waitFor([&] { return t.relayPort() != 0; }, 10000));
  EXPECT_EQ(relayGet(t.relayPort(), "127.0.0.5", "/api/tracks", k_iphone), 403);
  ASSERT_TRUE(waitFor([&] { return server.waitingDevice().has_value(); }, 10000));
  EXPECT_EQ(server.waitingDevice()->login, QStringLiteral("friend@example.com"));
  EXPECT_EQ(server.waitingDevice()->device(), QStringLiteral("iPhone"));
  EXPECT_TRUE(hasEntry("Allow friend@example.com (iPhone)…"));
  auto& window = dynamic_cast<AllowDeviceView&>(shell.openWindow(QStringLiteral("allow")));
  EXPECT_EQ(windowRequests, 1);
  window.close();  // closed by the user: the visit still waits, the window isn't asked for again
  EXPECT_EQ(relayGet(t.relayPort(), "127.0.0.5", "/api/tracks", k_iphone), 403);
  waitFor([] { return false; }, 1000);
  EXPECT_EQ(windowRequests, 1);
  EXPECT_FALSE(window.isVisible());
  EXPECT_TRUE(server.waitingDevice().has_value());

  // Allow: the login goes into config.toml and the restarted server lets the phone in.
  shell.handle(MenuAction::allowDevice);
  ASSERT_TRUE(window.isVisible());
  const int relayBefore = t.relayPort();
  window.banner().allowButton().click();
  EXPECT_TRUE(server.allowing());
  ASSERT_TRUE(waitFor([&] { return !server.allowing(); }, 30000));
  EXPECT_EQ(server.allowError(), std::nullopt);
  EXPECT_FALSE(server.waitingDevice());
  EXPECT_FALSE(window.isVisible());
  EXPECT_NE(t.config().find("\"friend@example.com\""), std::string::npos) << t.config();
  ASSERT_TRUE(waitFor([&] { return isRunning(server); }, 30000));
  ASSERT_TRUE(waitFor([&] { return t.relayPort() != relayBefore && t.relayPort() != 0; }, 15000));
  EXPECT_TRUE(waitFor([&] { return relayGet(t.relayPort(), "127.0.0.5", "/api/tracks", k_iphone) == 200; }, 10000));

  // Don't Allow: another login is dismissed for the rest of the run, in any letter case.
  EXPECT_EQ(relayGet(t.relayPort(), "127.0.0.6", "/api/tracks", "Mozilla/5.0 (Linux; Android 14)"), 403);
  ASSERT_TRUE(waitFor([&] { return server.waitingDevice().has_value(); }, 10000));
  EXPECT_EQ(windowRequests, 2);
  ASSERT_TRUE(window.isVisible());
  EXPECT_EQ(server.waitingDevice()->device(), QStringLiteral("Android phone"));
  window.banner().dontAllowButton().click();
  EXPECT_FALSE(server.waitingDevice());
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(relayGet(t.relayPort(), "127.0.0.6", "/api/tracks", "Android"), 403);
  waitFor([] { return false; }, 1000);
  EXPECT_FALSE(server.waitingDevice());
  EXPECT_EQ(windowRequests, 2);
  EXPECT_EQ(t.config().find("tranger@"), std::string::npos);

  // Sign in as a new device: signed out, and the scenario's new page opens.
  std::optional<std::optional<QString>> answer;
  server.signInAsNewDevice([&](std::optional<QString> m) { answer = m; });
  ASSERT_TRUE(waitFor([&] { return answer.has_value(); }, 15000));
  EXPECT_EQ(*answer, std::nullopt);
  EXPECT_TRUE(server.signingIn());
  ASSERT_TRUE(waitFor([&] { return t.browsed().find("/a/second") != std::string::npos; }, 10000));
  EXPECT_EQ(t.browsed(), "https://login.example.invalid/a/first\nhttps://login.example.invalid/a/second\n");
  EXPECT_FALSE(hasEntry("Copy Phone Address"));

  bool stopped = false;
  server.stop([&] { stopped = true; });
  ASSERT_TRUE(waitFor([&] { return stopped; }, 10000));
  EXPECT_FALSE(server.net());
}
