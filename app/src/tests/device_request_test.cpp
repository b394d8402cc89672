// The device prompt with the watcher on hand-driven ports: the "allow" window opening once per
// login, Allow and Don't Allow, the keyboard, and the inline prompt's count.

#include "device_request.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QWindow>
#include <QTabWidget>
#include <QTest>

#include "app_shell.hpp"
#include "settings_window.hpp"
#include "support/app_home.hpp"
#include "support/fake_net_ports.hpp"
#include "support/qt_print.hpp"
#include "support/qt_wait.hpp"
#include "ui_support.hpp"

using namespace tavernel;
using tavernel_test::netStatus;

namespace {

RemoteVisit visitFrom(const char* login, const char* agent, double at) {
  return {QString::fromUtf8(login), QStringLiteral("phone-1"), QString::fromUtf8(agent), at};
}

struct Prompt {
  tavernel_test::AppHome h;
  const Paths paths{h.env(), QString()};
  tavernel_test::FakeNetPorts ports;
  ServerController server{paths, WatcherOptions{NetWatcher::watchEvery, {}, &ports}};
  int quits = 0;
  AppShell shell{server, false, [this] { ++quits; }};

  Prompt() { server.startWatching(); }
  void pass(const std::optional<RemoteVisit>& visit) {
    ports.pass(netStatus("running"), visit);
    QCoreApplication::processEvents();
  }
  AllowDeviceView& allowWindow() { return dynamic_cast<AllowDeviceView&>(shell.openWindow(QStringLiteral("allow"))); }
  // The settings window, opened at `tab`, once its own `settings get` answered (no config.toml here:
  // the draft is loaded by hand).
  SettingsWindow& settings(SettingsTab tab) {
    server.setSettingsTab(tab);
    auto& w = dynamic_cast<SettingsWindow&>(shell.openWindow(QStringLiteral("settings")));
    EXPECT_TRUE(tavernel_test::pumpUntil([&] { return w.loaded(); }));
    ConfigSettings s;
    s.exists = true;
    s.folders = {{QStringLiteral("Inbox"), QStringLiteral("inbox"), QStringLiteral("/in"), true, 60},
                 {QStringLiteral("Library"), QStringLiteral("library"), QStringLiteral("/lib"), true, 10}};
    s.keepTo = QStringLiteral("Library");
    w.model().draft.load(s);
    answerNets();
    return w;
  }
  // Status requests of the windows (the Phone tab asks when it shows), answered ahead of the watcher's.
  void answerNets() {
    QCoreApplication::processEvents();
    while (!ports.nets.empty()) ports.answerNet(netStatus("running"));
  }
};

// The device prompts on screen that can be answered: banners visible in visible windows.
std::vector<DeviceRequestBanner*> liveBanners() {
  QCoreApplication::processEvents();
  std::vector<DeviceRequestBanner*> out;
  for (QWidget* top : QApplication::topLevelWidgets())
    for (DeviceRequestBanner* b : top->findChildren<DeviceRequestBanner*>())
      if (b->isVisible()) out.push_back(b);
  return out;
}

// Sends a key to the window's focus widget, as typed (shortcuts included).
void press(QWidget& window, Qt::Key key) {
  QApplication::setActiveWindow(&window);
  QWidget* target = window.focusWidget() ? window.focusWidget() : &window;
  QTest::keyClick(target, key);
  QCoreApplication::processEvents();
}

// The window, brought to the front, has the focus on `button`, which shows its mark.
void expectFocusedWithItsMark(QWidget& window, QWidget& button) {
  QApplication::setActiveWindow(&window);
  QCoreApplication::processEvents();
  EXPECT_EQ(window.focusWidget(), &button);
  EXPECT_TRUE(tavernel_test::showsFocusMark(button));
}

void allowWindowFlow(const char* scale) {
  tavernel_test::WidgetsApp widgets;
  Prompt p;
  const QString x = QStringLiteral("-x") + QString::fromUtf8(scale);

  // A refused visit opens the window once, with its banner.
  const RemoteVisit ipad = visitFrom("A&B <b>dj</b>@example.com", "Mozilla/5.0 (iPad; CPU OS 17_0)", p.ports.clock - 30);
  p.pass(ipad);
  AllowDeviceView& window = p.allowWindow();
  ASSERT_TRUE(window.isVisible());
  EXPECT_FALSE(p.server.wantsAllowWindow());
  EXPECT_EQ(window.width(), 460);
  EXPECT_TRUE(window.banner().isVisible());
  EXPECT_FALSE(window.nothingWaiting().isVisible());
  EXPECT_EQ(window.banner().symbolName(), QStringLiteral("ipad"));
  QStringList texts;
  for (const QLabel* label : window.banner().findChildren<QLabel*>()) {
    if (label->text().isEmpty()) continue;
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    texts << label->text();
  }
  EXPECT_TRUE(texts.contains(QStringLiteral("A&B <b>dj</b>@example.com wants to open Tavernel"))) << texts.join('|').toStdString();
  EXPECT_TRUE(texts.contains(QStringLiteral("From an iPad on your Tailscale network. Allow it if it's yours: it can then "
                                            "use Tavernel like this computer can.")));
  EXPECT_TRUE(tavernel_test::saveScreenshot(window, QStringLiteral("allow-visit") + x));

  // Tab follows the layout: Don't Allow, then Allow.
  EXPECT_EQ(window.banner().dontAllowButton().nextInFocusChain(), &window.banner().allowButton());

  // The window opens with the focus on Allow, the default button, its ring showing: Return allows
  // (Don't Allow's own Return is below); a failure shows its line and frees the buttons.
  expectFocusedWithItsMark(window, window.banner().allowButton());
  press(window, Qt::Key_Return);
  ASSERT_EQ(p.ports.allows.size(), 1u);
  EXPECT_EQ(p.ports.allows.front().first, ipad.login);
  EXPECT_FALSE(window.banner().allowButton().isEnabled());
  EXPECT_TRUE(tavernel_test::saveScreenshot(window, QStringLiteral("allow-allowing") + x));
  QApplication::setActiveWindow(nullptr);
  QApplication::setActiveWindow(&window);
  QCoreApplication::processEvents();
  p.ports.take(p.ports.allows).second(QStringLiteral("Couldn't write config.toml: Permission denied"));
  QCoreApplication::processEvents();
  EXPECT_TRUE(window.banner().allowButton().isEnabled());
  EXPECT_TRUE(window.isVisible());
  const auto lines = window.banner().findChildren<ErrorLine*>();
  ASSERT_EQ(lines.size(), 1);
  EXPECT_TRUE(lines[0]->isVisible());
  EXPECT_EQ(lines[0]->message(), QStringLiteral("Couldn't write config.toml: Permission denied"));
  EXPECT_TRUE(tavernel_test::saveScreenshot(window, QStringLiteral("allow-error") + x));
  // Allow held the focus when it was disabled: it has it again, also once the window was activated
  // anew (a window manager does so at will), where Qt gives a window with no focus its first button.
  expectFocusedWithItsMark(window, window.banner().allowButton());
  QApplication::setActiveWindow(nullptr);
  QCoreApplication::processEvents();
  expectFocusedWithItsMark(window, window.banner().allowButton());

  // Allow again: the login is written, the server restarts, the window closes.
  press(window, Qt::Key_Enter);
  p.ports.take(p.ports.allows).second(std::nullopt);
  QCoreApplication::processEvents();
  EXPECT_FALSE(window.isVisible());
  ASSERT_EQ(p.ports.restarts.size(), 1u);
  p.ports.take(p.ports.restarts)();
  EXPECT_FALSE(p.server.allowing());

  // Opened again, again on Allow. Tab reaches Don't Allow, whose ring shows: Return there is Don't
  // Allow's: nothing is allowed, and the window goes.
  p.pass(visitFrom("other@example.com", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0)", p.ports.clock - 10));
  ASSERT_TRUE(window.isVisible());
  expectFocusedWithItsMark(window, window.banner().allowButton());
  press(window, Qt::Key_Tab);
  expectFocusedWithItsMark(window, window.banner().dontAllowButton());
  press(window, Qt::Key_Return);
  EXPECT_TRUE(p.ports.allows.empty());
  EXPECT_FALSE(window.isVisible());

  // Opened from the menu with nothing waiting: the text, and the window stays until Escape.
  p.shell.handle(MenuAction::allowDevice);
  QCoreApplication::processEvents();
  EXPECT_TRUE(window.isVisible());
  EXPECT_TRUE(window.nothingWaiting().isVisible());
  EXPECT_EQ(window.nothingWaiting().text(), QStringLiteral("No devices are waiting."));
  EXPECT_GE(window.nothingWaiting().height(), 60);
  EXPECT_TRUE(tavernel_test::saveScreenshot(window, QStringLiteral("allow-none") + x));
  press(window, Qt::Key_Escape);
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(p.quits, 0);
}

}  // namespace

TEST(DeviceRequest, AllowWindowOpensOnceAllowsOnReturnAndClosesOnEscape) { allowWindowFlow("1"); }

TEST(DeviceRequest, AllowWindowAtScaleTwo) {
  qputenv("QT_SCALE_FACTOR", "2");
  allowWindowFlow("2");
}

// Over the setup window or Settings (the window it is then a dialog of), the "allow" window comes
// the same way: the focus on Allow with its ring, and Return allows. Settings keeps Save as its
// default button.
TEST(DeviceRequest, ReturnAllowsInAFreshAllowWindowOverAnotherWindow) {
  tavernel_test::WidgetsApp widgets;
  for (const QString behind : {QStringLiteral("setup"), QStringLiteral("settings")}) {
    SCOPED_TRACE(behind.toStdString());
    Prompt p;
    QWidget& under = behind == QLatin1String("settings") ? p.settings(SettingsTab::folders) : p.shell.openWindow(behind);
    QApplication::setActiveWindow(&under);
    QCoreApplication::processEvents();
    p.pass(visitFrom("dj@example.com", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0)", p.ports.clock - 10));
    AllowDeviceView& window = p.allowWindow();
    ASSERT_TRUE(window.isVisible());
    expectFocusedWithItsMark(window, window.banner().allowButton());
    press(window, Qt::Key_Return);
    ASSERT_EQ(p.ports.allows.size(), 1u);
    if (auto* settings = dynamic_cast<SettingsWindow*>(&under)) EXPECT_TRUE(settings->save()->isDefault());
    p.ports.take(p.ports.allows).second(std::nullopt);
    QCoreApplication::processEvents();
    EXPECT_FALSE(window.isVisible());
    if (!p.ports.restarts.empty()) p.ports.take(p.ports.restarts)();
  }
}

TEST(DeviceRequest, AnInlinePromptCountsOnlyWhileOnScreenAndAnswersForBoth) {
  tavernel_test::WidgetsApp widgets;
  Prompt p;
  // A settings-like window: the prompt on the second tab.
  QTabWidget tabs;
  tabs.addTab(new QLabel(QStringLiteral("Folders")), QStringLiteral("Folders"));
  const RemoteVisit android = visitFrom("friend@example.com", "Mozilla/5.0 (Linux; Android 14)", p.ports.clock);
  auto* banner = new DeviceRequestBanner(p.server, android);
  tabs.addTab(new ShowsDeviceRequests(p.server, banner), QStringLiteral("Phone"));
  tabs.show();
  QCoreApplication::processEvents();
  EXPECT_EQ(p.server.promptShownElsewhere(), 0);  // a hidden tab page is not on screen
  tabs.setCurrentIndex(1);
  EXPECT_EQ(p.server.promptShownElsewhere(), 1);
  EXPECT_EQ(banner->symbolName(), QStringLiteral("iphone"));
  EXPECT_TRUE(tavernel_test::saveScreenshot(*banner, QStringLiteral("banner-android")));

  // While it shows, a new login opens no window, and still counts as offered.
  std::vector<bool> requests;
  QObject::connect(&p.server, &ServerController::wantsAllowWindowChanged, [&](bool w) { requests.push_back(w); });
  p.pass(android);
  EXPECT_TRUE(requests.empty());
  tabs.setCurrentIndex(0);
  EXPECT_EQ(p.server.promptShownElsewhere(), 0);
  p.pass(android);
  EXPECT_TRUE(requests.empty());

  // With the "allow" window open too, Don't Allow in the inline prompt clears both and closes it.
  AllowDeviceView& window = p.allowWindow();
  ASSERT_TRUE(window.banner().isVisible());
  tabs.setCurrentIndex(1);
  banner->dontAllowButton().click();
  QCoreApplication::processEvents();
  EXPECT_FALSE(p.server.waitingDevice());
  EXPECT_FALSE(window.isVisible());
  EXPECT_TRUE(p.ports.allows.empty());
  p.pass(visitFrom("FRIEND@example.com", "Android", p.ports.clock));
  EXPECT_FALSE(p.server.waitingDevice());
  tabs.close();
  EXPECT_EQ(p.server.promptShownElsewhere(), 0);

  // A made-up login longer than any address is shortened in the middle; an empty one still reads.
  const auto title = [&] {
    for (const QLabel* l : banner->findChildren<QLabel*>())
      if (l->text().endsWith(QStringLiteral("wants to open Tavernel"))) return l->text();
    return QString();
  };
  // Appended, not added: GCC 12 at -O2 takes `+` on a long temporary for an out-of-bounds copy.
  banner->setVisit(visitFrom(std::string(100'000, 'x').append("@example.com").c_str(), "", 0));
  EXPECT_LE(title().size(), 350);
  EXPECT_TRUE(title().contains(QChar(0x2026)));
  EXPECT_TRUE(title().startsWith(QStringLiteral("xxx")));
  banner->setVisit(visitFrom("", "", 0));
  EXPECT_EQ(title(), QStringLiteral(" wants to open Tavernel"));
}

// One live prompt at a time, where the user is looking: opening Settings on its Phone tab takes the
// question from the "allow" window; the menu's Allow entry brings the window up in front of Settings,
// and the tab's prompt steps back until the window goes.
TEST(DeviceRequest, OnePromptAcrossTheAllowWindowAndSettings) {
  tavernel_test::WidgetsApp widgets;
  Prompt p;
  p.pass(visitFrom("friend@example.com", "iPhone", p.ports.clock));
  AllowDeviceView& allow = p.allowWindow();
  ASSERT_EQ(liveBanners(), std::vector<DeviceRequestBanner*>{&allow.banner()});

  SettingsWindow& settings = p.settings(SettingsTab::phone);
  EXPECT_FALSE(allow.isVisible());
  auto shown = liveBanners();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]->window(), &settings);
  EXPECT_TRUE(settings.save()->isDefault());  // the window has one default button: the prompt takes none
  EXPECT_FALSE(shown[0]->allowButton().isDefault());
  EXPECT_TRUE(tavernel_test::saveScreenshot(settings, QStringLiteral("one-prompt-settings")));

  p.shell.handle(MenuAction::allowDevice);
  EXPECT_TRUE(allow.isVisible());
  EXPECT_EQ(allow.windowHandle()->transientParent(), settings.windowHandle());
  EXPECT_EQ(liveBanners(), std::vector<DeviceRequestBanner*>{&allow.banner()});

  allow.close();
  shown = liveBanners();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]->window(), &settings);
  // Answered in Settings, it is answered everywhere.
  shown[0]->dontAllowButton().click();
  EXPECT_TRUE(liveBanners().empty());
  EXPECT_FALSE(p.server.waitingDevice());
}

// A request that arrives while a folder's name is being typed in Settings comes up in front of it
// without taking the keyboard: the typing goes on in the field, and Return there still saves.
TEST(DeviceRequest, TheFocusStaysInAFieldBeingTypedIn) {
  tavernel_test::WidgetsApp widgets;
  Prompt p;
  SettingsWindow& settings = p.settings(SettingsTab::folders);
  QLineEdit* name = settings.folders()->rows()[1]->name();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&settings));
  name->setFocus();
  name->clear();
  QTest::keyClicks(name, QStringLiteral("Cra"));

  p.pass(visitFrom("friend@example.com", "iPhone", p.ports.clock));
  auto shown = liveBanners();
  ASSERT_EQ(shown.size(), 1u);
  QWidget* allow = shown[0]->window();
  EXPECT_NE(allow, &settings);
  EXPECT_EQ(allow->windowHandle()->transientParent(), settings.windowHandle());  // in front of Settings
  // Once the platform has shown it (offscreen activates what it shows), Settings has the keyboard.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(allow));
  EXPECT_TRUE(tavernel_test::pumpUntil([&] { return QApplication::activeWindow() == &settings; }, 5000));
  EXPECT_EQ(QApplication::focusWidget(), name);
  EXPECT_TRUE(tavernel_test::saveScreenshot(*allow, QStringLiteral("allow-over-typing")));

  int saves = 0;
  QObject::connect(settings.save(), &QPushButton::clicked, [&] { ++saves; });
  QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("tes"));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  EXPECT_EQ(name->text(), QStringLiteral("Crates"));
  EXPECT_EQ(saves, 1);
  EXPECT_TRUE(p.ports.allows.empty());
}

TEST(DeviceRequest, TheMenuWorksFromTheKeyboard) {
  tavernel_test::WidgetsApp widgets;
  Prompt p;
  p.pass(visitFrom("dj@example.com", "iPhone", p.ports.clock));
  p.shell.openWindow(QStringLiteral("allow")).close();
  TrayMenu& tray = p.shell.tray();
  std::vector<MenuAction> chosen;
  QObject::connect(&tray, &TrayMenu::triggered, [&](MenuAction a) { chosen.push_back(a); });
  QMenu& menu = tray.menu();
  menu.popup(QPoint(0, 0));
  QCoreApplication::processEvents();
  // Down skips the plain texts and separators: the first stop is the Allow entry.
  QTest::keyClick(&menu, Qt::Key_Down);
  ASSERT_TRUE(menu.activeAction());
  EXPECT_EQ(menu.activeAction()->text(), QStringLiteral("Allow dj@example.com (iPhone)…"));
  QTest::keyClick(&menu, Qt::Key_Return);
  QCoreApplication::processEvents();
  EXPECT_EQ(chosen, std::vector<MenuAction>{MenuAction::allowDevice});
}

TEST(DeviceRequest, WebSignInRemembersTheActiveWindowAndBringsItBack) {
  tavernel_test::WidgetsApp widgets;
  WebSignIn signIn;
  EXPECT_FALSE(signIn.start(QUrl(QStringLiteral("https://login.example.com/a/1")), [] { FAIL() << "never closed"; }));
  EXPECT_EQ(signIn.window(), nullptr);  // no window open
  QWidget setup;
  setup.show();
  QApplication::setActiveWindow(&setup);
  QCoreApplication::processEvents();
  // No session can be shown here: the page goes to the browser, the window is kept for later.
  EXPECT_FALSE(signIn.start(QUrl(QStringLiteral("https://login.example.com/a/2")), [] { FAIL() << "never closed"; }));
  EXPECT_EQ(signIn.window(), setup.windowHandle());
  signIn.finish();
  EXPECT_EQ(signIn.window(), nullptr);
}

// A long login shows whole in the "allow" window, wrapped over the lines it needs inside the
// window: it is who gets in.
TEST(DeviceRequest, ALongLoginShowsWholeInTheAllowWindow) {
  tavernel_test::WidgetsApp widgets;
  Prompt p;
  const QString login =
      QStringLiteral("maximilian.alexander.vandenberg-lighting-and-sound-for-clubs-bookings-and-residencies.example.com");
  p.pass(visitFrom(login.toUtf8().constData(), "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0)", p.ports.clock - 30));
  AllowDeviceView& window = p.allowWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 10000));
  const QLabel* title = nullptr;
  for (const QLabel* l : window.banner().findChildren<QLabel*>())
    if (l->text().endsWith(QStringLiteral(" wants to open Tavernel"))) title = l;
  ASSERT_TRUE(title);
  EXPECT_EQ(title->text(), login + QStringLiteral(" wants to open Tavernel"));
  // Wrapped, not cut: more than one line, and the label within the window, below it all its lines.
  EXPECT_GE(title->height(), 2 * title->fontMetrics().lineSpacing());
  const QRect inWindow(title->mapTo(&window, QPoint(0, 0)), title->size());
  EXPECT_TRUE(window.rect().contains(inWindow));
  EXPECT_GE(title->height(), title->heightForWidth(title->width()));
  EXPECT_TRUE(tavernel_test::saveScreenshot(window, QStringLiteral("allow-long-login-x%1").arg(window.devicePixelRatioF())));
}
