#include "tray_menu.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTest>

#include "error_line.hpp"
#include "support/qt_print.hpp"
#include "support/qt_wait.hpp"
#include "ui_support.hpp"

using namespace tavernel;

namespace {

NetStatus runningNet() {
  NetStatus n;
  n.state = QStringLiteral("running");
  n.name = QStringLiteral("tavernel.tail1.ts.net");
  n.https = true;
  return n;
}

const RemoteVisit k_visit{QStringLiteral("A&B <b>x</b>"), QStringLiteral("phone-1"),
                          QStringLiteral("Mozilla/5.0 (iPad; CPU OS 17_0)"), 0};

struct Named {
  const char* name;
  MenuInput input;
};

std::vector<Named> states() {
  using K = State::Kind;
  return {{"stopped", {State::of(K::stopped), {}, {}}},
          {"starting", {State::of(K::starting), {}, {}}},
          {"running", {State::of(K::running), {}, runningNet()}},
          {"failed", {State::failed(QStringLiteral("Port 8686 is taken & <i>busy</i>")), {}, {}}},
          {"needs-setup", {State::of(K::needsSetup), {}, {}}},
          {"device-waiting", {State::of(K::running), k_visit, runningNet()}}};
}

QStringList visibleTexts(const QMenu& menu) {
  QStringList out;
  for (const QAction* a : menu.actions())
    if (a->isVisible()) out << (a->isSeparator() ? QStringLiteral("-") : a->text());
  return out;
}

}  // namespace

TEST(TrayMenu, UpdatesActionsInPlaceAndShowsServerTextAsTyped) {
  tavernel_test::WidgetsApp widgets;
  TrayMenu tray(true);
  const auto all = states();
  tray.show(menuEntries(all[5].input), true);
  const QList<QAction*> first = tray.menu().actions();
  const QStringList waiting = visibleTexts(tray.menu());
  EXPECT_EQ(waiting.value(2), QStringLiteral("Allow A&&B <b>x</b> (iPad)…"));

  // Fewer entries hide actions; none is deleted, so an open menu never loses one under the pointer.
  tray.show(menuEntries(all[4].input), false);
  EXPECT_EQ(tray.menu().actions(), first);
  EXPECT_EQ(visibleTexts(tray.menu()).value(2), QStringLiteral("Set Up Tavernel…"));

  tray.show(menuEntries(all[3].input), false);
  EXPECT_EQ(visibleTexts(tray.menu()).value(1), QStringLiteral("Port 8686 is taken && <i>busy</i>"));

  // Choosing an entry names its action; disabled ones are not offered.
  std::vector<MenuAction> chosen;
  QObject::connect(&tray, &TrayMenu::triggered, [&](MenuAction a) { chosen.push_back(a); });
  for (QAction* a : tray.menu().actions())
    if (a->isVisible() && a->text() == QStringLiteral("Quit Tavernel")) a->trigger();
  ASSERT_EQ(chosen.size(), 1);
  EXPECT_EQ(chosen[0], MenuAction::quit);
}

namespace {

// The menu and the fallback window in each state; `suffix` names the scale ("" at 1).
void screenshotEachState(QApplication& app, const QString& suffix) {
  for (const Named& s : states()) {
    TrayMenu tray(false);
    ASSERT_FALSE(tray.hasTray());
    const bool lit = s.input.state.kind == State::Kind::running;
    tray.show(menuEntries(s.input), lit);
    tray.menu().popup(QPoint(0, 0));
    app.processEvents();
    EXPECT_TRUE(tavernel_test::saveScreenshot(tray.menu(), QStringLiteral("menu-") + QString::fromUtf8(s.name) + suffix));
    tray.menu().hide();
    ASSERT_TRUE(tray.window());
    EXPECT_TRUE(tray.window()->isVisible());
    EXPECT_TRUE(tavernel_test::saveScreenshot(*tray.window(), QStringLiteral("window-") + QString::fromUtf8(s.name) + suffix));
    // The window shows the same texts, labels as plain text.
    for (const QLabel* label : tray.window()->findChildren<QLabel*>())
      if (!label->text().isEmpty()) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
      }
  }
}

}  // namespace

TEST(TrayMenu, ScreenshotsOfEachStateAndTheFallbackWindow) {
  tavernel_test::WidgetsApp widgets;
  screenshotEachState(*widgets, QString());
  // A button per enabled action, and closing the window does not quit the app.
  TrayMenu tray(false);
  tray.show(menuEntries(states()[5].input), true);
  std::vector<MenuAction> chosen;
  QObject::connect(&tray, &TrayMenu::triggered, [&](MenuAction a) { chosen.push_back(a); });
  for (QPushButton* b : tray.window()->findChildren<QPushButton*>())
    if (b->text().startsWith(QStringLiteral("Allow "))) b->click();
  ASSERT_EQ(chosen.size(), 1);
  EXPECT_EQ(chosen[0], MenuAction::allowDevice);
}

TEST(TrayMenu, ScreenshotsAtScaleTwo) {
  qputenv("QT_SCALE_FACTOR", "2");
  tavernel_test::WidgetsApp widgets;
  screenshotEachState(*widgets, QStringLiteral("-x2"));
}

TEST(TrayMenu, IconRingAndDotAtThePixelRatio) {
  tavernel_test::WidgetsApp widgets;
  for (const qreal ratio : {1.0, 2.0}) {
    const QImage off = menuIcon(false, ratio, Qt::black).toImage();
    const QImage on = menuIcon(true, ratio, Qt::black).toImage();
    EXPECT_EQ(off.width(), qRound(18 * ratio));
    const QPoint centre(off.width() / 2, off.height() / 2);
    EXPECT_EQ(qAlpha(off.pixel(centre)), 0);
    EXPECT_GT(qAlpha(on.pixel(centre)), 200);
    EXPECT_GT(qAlpha(off.pixel(off.width() / 2, qRound(3.3 * ratio))), 100);  // on the ring
  }
  EXPECT_EQ(menuIconText(true), QStringLiteral("Tavernel (running)"));
  EXPECT_EQ(menuIconText(false), QStringLiteral("Tavernel (stopped)"));
}

// The tray's icon stands out from dark, light and mid-grey panels alike: each background has
// opaque pixels of the ring far from it in brightness.
TEST(TrayMenu, TrayIconReadsOnDarkAndLightPanels) {
  tavernel_test::WidgetsApp widgets;
  for (const bool lit : {false, true}) {
    const QImage icon = trayIconImage(lit).pixmap(QSize(22, 22), 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(icon.width(), 22);
    for (const QColor panel : {QColor(Qt::black), QColor(0x2d, 0x2d, 0x2d), QColor(0x80, 0x80, 0x80), QColor(Qt::white)}) {
      QImage over(icon.size(), QImage::Format_ARGB32);
      over.fill(panel);
      QPainter(&over).drawImage(0, 0, icon);
      int farthest = 0;
      for (int y = 0; y < over.height(); ++y)
        for (int x = 0; x < over.width(); ++x) farthest = std::max(farthest, std::abs(qGray(over.pixel(x, y)) - qGray(panel.rgb())));
      EXPECT_GT(farthest, 110) << panel.name().toStdString() << (lit ? " lit" : "");
    }
  }
}

// A tray shows its icon (set before it shows: no warning) and opens its menu on a left click; a
// panel that goes leaves the window, shown without taking the focus, and a panel that comes (at
// login, often after the app) is used again.
TEST(TrayMenu, TrayLeftClickAndPanelsThatComeAndGo) {
  tavernel_test::WidgetsApp widgets;
  static QStringList warnings;
  warnings.clear();
  const QtMessageHandler before = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) {
    warnings << m;
  });
  bool panel = true;
  TrayMenu tray(true, [&] { return panel; }, std::chrono::milliseconds(20));
  tray.show(menuEntries(states()[2].input), true);
  ASSERT_TRUE(tray.hasTray());
  EXPECT_FALSE(tray.window());
  EXPECT_TRUE(tray.trayIcon()->isVisible());
  EXPECT_EQ(tray.trayIcon()->toolTip(), QStringLiteral("Tavernel (running)"));

  // A left click (the platform's "trigger") opens the menu, as the right click does.
  emit tray.trayIcon()->activated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(tavernel_test::pumpUntil([&] { return tray.menu().isVisible(); }, 2000));
  tray.menu().hide();

  panel = false;
  ASSERT_TRUE(tavernel_test::pumpUntil([&] { return !tray.hasTray(); }, 5000));
  ASSERT_TRUE(tray.window());
  EXPECT_TRUE(tray.window()->isVisible());
  // (The offscreen platform activates every window it shows; a real X server doesn't have to.)
  if (QGuiApplication::platformName() == QLatin1String("xcb")) {
    EXPECT_NE(QApplication::activeWindow(), tray.window());
  }
  EXPECT_TRUE(tavernel_test::visibleButton(*tray.window(), QStringLiteral("Restart Server")));  // the entries came along

  panel = true;
  EXPECT_TRUE(tavernel_test::pumpUntil([&] { return tray.hasTray(); }, 5000));
  EXPECT_FALSE(tray.window()->isVisible());
  qInstallMessageHandler(before);
  EXPECT_FALSE(warnings.join(QLatin1Char('\n')).contains(QStringLiteral("No Icon set"))) << warnings.join(QLatin1Char('\n')).toStdString();
}

// The fallback window: updates keep its buttons (and the focus); a closed window stays closed
// through state changes and comes back when asked; the shortcuts it shows work.
TEST(TrayMenu, FallbackWindowKeepsFocusStaysClosedAndHonoursItsShortcuts) {
  tavernel_test::WidgetsApp widgets;
  TrayMenu tray(false);
  const auto all = states();
  tray.show(menuEntries(all[2].input), true);
  FallbackWindow& window = *tray.window();
  window.activateWindow();
  EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
  QPushButton* settings = nullptr;
  for (QPushButton* b : window.findChildren<QPushButton*>())
    if (b->text().startsWith(QStringLiteral("Settings"))) settings = b;
  ASSERT_TRUE(settings);
  settings->setFocus();
  tray.show(menuEntries(all[3].input), false);  // failed: a line more above the buttons
  QCoreApplication::processEvents();
  EXPECT_TRUE(window.findChildren<QPushButton*>().contains(settings));
  EXPECT_TRUE(settings->isVisible());
  EXPECT_EQ(window.focusWidget(), settings);
  EXPECT_TRUE(tavernel_test::showsText(window, QStringLiteral("Port 8686 is taken & <i>busy</i>")));

  std::vector<MenuAction> chosen;
  QObject::connect(&tray, &TrayMenu::triggered, [&](MenuAction a) { chosen.push_back(a); });
  QTest::keyClick(&window, Qt::Key_Comma, Qt::ControlModifier);
  QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_TRUE(tavernel_test::showsFocusMark(*settings));  // the button Return presses shows it
  QTest::keyClick(settings, Qt::Key_Return);  // the focused button's, as Space
  EXPECT_EQ(chosen, (std::vector<MenuAction>{MenuAction::settings, MenuAction::quit, MenuAction::settings}));

  window.close();
  for (const Named& s : all) tray.show(menuEntries(s.input), false);
  QCoreApplication::processEvents();
  EXPECT_FALSE(window.isVisible());
  tray.bringUp();
  EXPECT_TRUE(window.isVisible());
}

// A shortcut shows exactly where its key fires: the fallback window takes Ctrl+, and Ctrl+Q and
// names them; the tray's menu, a popup that no key of an action reaches, names none, open or not.
TEST(TrayMenu, ShortcutsShowOnlyWhereTheyFire) {
  tavernel_test::WidgetsApp widgets;
  TrayMenu tray(false);
  tray.show(menuEntries(states()[2].input), true);
  std::vector<MenuAction> chosen;
  QObject::connect(&tray, &TrayMenu::triggered, [&](MenuAction a) { chosen.push_back(a); });
  const struct {
    Qt::Key key;
    MenuAction action;
  } keys[] = {{Qt::Key_Comma, MenuAction::settings}, {Qt::Key_Q, MenuAction::quit}};
  for (const auto& k : keys) {
    const QKeySequence sequence(static_cast<int>(Qt::ControlModifier) | k.key);
    const QString text = sequence.toString(QKeySequence::NativeText);

    FallbackWindow& window = *tray.window();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    bool named = false;
    for (const QPushButton* b : window.findChildren<QPushButton*>()) named = named || b->text().contains(text);
    chosen.clear();
    QTest::keyClick(&window, k.key, Qt::ControlModifier);
    EXPECT_EQ(named, chosen == std::vector<MenuAction>{k.action}) << text.toStdString() << " in the window";
    EXPECT_TRUE(named) << text.toStdString();

    QMenu& menu = tray.menu();
    menu.popup(QPoint(0, 0));
    ASSERT_TRUE(tavernel_test::pumpUntil([&] { return menu.isVisible(); }, 2000));
    named = false;
    for (const QAction* a : menu.actions())
      named = named || (a->isVisible() && (!a->shortcut().isEmpty() || a->text().contains(text)));
    chosen.clear();
    QTest::keyClick(&menu, k.key, Qt::ControlModifier);
    QCoreApplication::processEvents();
    EXPECT_EQ(named, chosen == std::vector<MenuAction>{k.action}) << text.toStdString() << " in the open menu";
    EXPECT_FALSE(named) << text.toStdString();
    menu.hide();
  }
  EXPECT_TRUE(tavernel_test::saveScreenshot(*tray.window(), QStringLiteral("window-shortcuts")));
}

TEST(ErrorLine, ShowsTheMessageAsPlainText) {
  tavernel_test::WidgetsApp widgets;
  ErrorLine line(QStringLiteral("Couldn't write <b>config.toml</b> & retry"));
  line.setFixedWidth(220);
  EXPECT_EQ(line.message(), QStringLiteral("Couldn't write <b>config.toml</b> & retry"));
  for (const QLabel* label : line.findChildren<QLabel*>())
    if (!label->text().isEmpty()) {
      EXPECT_EQ(label->textFormat(), Qt::PlainText);
    }
  EXPECT_TRUE(tavernel_test::saveScreenshot(line, QStringLiteral("error-line")));
  line.setMessage(QString());
  EXPECT_TRUE(line.isHidden());
}
