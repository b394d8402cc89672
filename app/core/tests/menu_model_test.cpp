/*
 * Checks the menu as plain data, without any widget. menuEntries takes the server state, a waiting
 * visit and the tailnet status, and returns the entries in display order; lines flattens them into
 * strings so that a whole menu can be compared at once. The action behind an entry doesn't show in
 * those strings, so it is checked on the entries themselves. elideMiddle is tested directly and
 * through a menu text.
 */
#include "tavernel_core/menu_model.hpp"

#include <gtest/gtest.h>

#include "support/qt_print.hpp"

using namespace tavernel;

namespace {

// One line per entry: "-" for a separator, "#text" for a text, "text [off] {Ctrl+Q}" for an action.
QStringList lines(const std::vector<MenuEntry>& entries) {
  QStringList out;
  for (const MenuEntry& e : entries) {
    switch (e.kind) {
      case MenuEntry::Kind::separator: out << QStringLiteral("-"); break;
      case MenuEntry::Kind::text: out << QLatin1Char('#') + e.text; break;
      case MenuEntry::Kind::action:
        out << e.text + (e.enabled ? QString() : QStringLiteral(" [off]")) +
                   (e.shortcut.isEmpty() ? QString() : QStringLiteral(" {") + e.shortcut + QLatin1Char('}'));
    }
  }
  return out;
}

// In the table below the name alone decides whether Copy Phone Address appears: a/b comes with the
// same state and https flag but loses the entry.
NetStatus running(const char* name) {
  NetStatus n;
  n.state = QStringLiteral("running");
  n.name = QString::fromUtf8(name);
  n.https = true;
  return n;
}

}  // namespace

TEST(MenuModel, EntriesForEachState) {
  using K = State::Kind;
  RemoteVisit visit{QStringLiteral("dj@example.com"), QStringLiteral("phone-1"),
                    QStringLiteral("Mozilla/5.0 (iPhone; CPU iPhone OS 17_0)"), 1000};
  // These closing entries are the same in each case of the table, even when the server is stopped.
  // Setup turns Restart Server off, so it is compared separately.
  const QStringList tail = {QStringLiteral("-"), QStringLiteral("Settings… {Ctrl+,}"), QStringLiteral("Show Log"),
                            QStringLiteral("Restart Server"), QStringLiteral("-"), QStringLiteral("Quit Tavernel {Ctrl+Q}")};
  const struct {
    const char* name;
    MenuInput input;
    QStringList head;
  } cases[] = {
      {"stopped", {State::of(K::stopped), {}, {}},
       {"#Tavernel is stopped", "-", "Open Tavernel [off]", "Set Up Phone…"}},
      {"starting", {State::of(K::starting), {}, {}},
       {"#Tavernel is starting…", "-", "Open Tavernel [off]", "Set Up Phone…"}},
      {"running with phone", {State::of(K::running), {}, running("tavernel.tail1.ts.net")},
       {"#Tavernel is running", "-", "Open Tavernel", "Copy Phone Address", "Set Up Phone…"}},
      {"running, bad name", {State::of(K::running), {}, running("a/b")},
       {"#Tavernel is running", "-", "Open Tavernel", "Set Up Phone…"}},
      {"failed", {State::failed(QStringLiteral("Port 8686 is in use & <b>taken</b>")), {}, {}},
       {"#Tavernel stopped with a problem", "#Port 8686 is in use & <b>taken</b>", "-", "Open Tavernel [off]", "Set Up Phone…"}},
      {"device waiting", {State::of(K::running), visit, {}},
       {"#Tavernel is running", "-", "Allow dj@example.com (iPhone)…", "-", "Open Tavernel", "Set Up Phone…"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lines(menuEntries(c.input)), c.head + tail) << c.name;
  }
  // Setup wins over the tailnet: the status is running with a usable name, yet no phone entry is
  // offered.
  const QStringList setup = lines(menuEntries({State::of(K::needsSetup), {}, running("x.ts.net")}));
  EXPECT_EQ(setup, (QStringList{"#Choose your folders to start", "-", "Set Up Tavernel…", "-", "Settings… {Ctrl+,}", "Show Log",
                                "Restart Server [off]", "-", "Quit Tavernel {Ctrl+Q}"}));
}

TEST(MenuModel, ActionsOfTheSetUpPhoneEntry) {
  const auto actionOf = [](const MenuInput& in) {
    for (const MenuEntry& e : menuEntries(in))
      if (e.text == QStringLiteral("Set Up Phone…")) return e.action;
    // A missing entry gives none, which fails the comparisons below.
    return MenuAction::none;
  };
  EXPECT_EQ(actionOf({State::of(State::Kind::running), {}, running("t.ts.net")}), MenuAction::setUpPhone);
  EXPECT_EQ(actionOf({State::of(State::Kind::running), {}, {}}), MenuAction::setUpTailnet);
  NetStatus login = running("t.ts.net");
  // The name is still set, so this shows that the state has to be running too.
  login.state = QStringLiteral("needs-login");
  EXPECT_EQ(actionOf({State::of(State::Kind::running), {}, login}), MenuAction::setUpTailnet);
}

TEST(MenuModel, ServerTextShowsAsTyped) {
  RemoteVisit visit{QStringLiteral("A&B <b>x</b>"), QStringLiteral("n"), std::nullopt, 0};
  const auto entries = menuEntries({State::of(State::Kind::running), visit, {}});
  // Entry 0 is the state and 1 the separator, so 2 is the waiting device. Qt menus take a single &
  // as a shortcut mark, so the action doubles it; a plain text keeps it single, as in the failed
  // case above. Without a user agent the device is called phone.
  EXPECT_EQ(entries[2].text, QStringLiteral("Allow A&&B <b>x</b> (phone)…"));
  EXPECT_EQ(entries[2].action, MenuAction::allowDevice);
}

TEST(MenuModel, ElidesInTheMiddle) {
  // The limit counts UTF-16 units and includes the ellipsis. For 11 letters and a limit of 10, 9
  // units remain: 5 in front and 4 behind. A limit of 8 leaves 4 and 3; where the fourth unit is
  // the first half of the emoji, that half is dropped and the result has only 7 units.
  const struct {
    QString text;
    int limit;
    QString expected;
  } cases[] = {
      {QStringLiteral("short"), 40, QStringLiteral("short")},
      {QStringLiteral("abcdefghij"), 10, QStringLiteral("abcdefghij")},
      {QStringLiteral("abcdefghijk"), 10, QStringLiteral("abcde…hijk")},
      {QStringLiteral(""), 10, QStringLiteral("")},
      // A surrogate pair at the cut is kept whole or dropped whole.
      {QStringLiteral("abcd\U0001F600fghijkl"), 8, QStringLiteral("abcd…jkl")},
      {QStringLiteral("abc\U0001F600efghijkl"), 8, QStringLiteral("abc…jkl")},
  };
  for (const auto& c : cases) EXPECT_EQ(elideMiddle(c.text, c.limit), c.expected) << c.text.toStdString();
  const QString huge(100'000, QLatin1Char('x'));
  RemoteVisit visit{huge, QStringLiteral("n"), std::nullopt, 0};
  const auto entries = menuEntries({State::of(State::Kind::running), visit, {}});
  EXPECT_LE(entries[2].text.size(), 60);
  EXPECT_TRUE(entries[2].text.contains(QChar(0x2026)));
}
