/*
 * Checks the three-way merge behind a save: the user's update, the settings the draft was loaded
 * from, and the settings as they are now. The table changes the first and the last separately,
 * starting from the same loaded() values, and compares a short text form of the result. The last
 * test covers savedSettings, which works out what the file holds after an update, for use when it
 * can't be read back.
 */
#include "tavernel_core/settings_merge.hpp"

#include <gtest/gtest.h>

#include "support/qt_print.hpp"

using namespace tavernel;

namespace {

ConfigSettings loaded() {
  ConfigSettings s;
  s.exists = true;
  s.bind = QStringLiteral("127.0.0.1:8686");
  // The settle times differ, 60 and 10, so a test can tell a kept value from an inbox's default.
  s.folders = {{QStringLiteral("Inbox"), QStringLiteral("inbox"), QStringLiteral("~/in"), true, 60},
               {QStringLiteral("Library"), QStringLiteral("library"), QStringLiteral("~/lib"), true, 10}};
  s.keepTo = QStringLiteral("Library");
  s.allowedLogins = {QStringLiteral("dj@x")};
  return s;
}

// The update of a draft loaded from `s` and left as it was.
SettingsUpdate untouched(const ConfigSettings& s) {
  SettingsUpdate u;
  // The name goes in twice, as original and as current name, which marks the folder as existing
  // and not renamed.
  for (const FolderInfo& f : s.folders) u.folders.push_back({f.name, f.name, f.role, f.path, f.settleSeconds});
  u.keepTo = s.keepTo;
  u.allowedLogins = s.allowedLogins;
  return u;
}

// "original>name/role;... | keep-to | logins", "-" for an absent value; "refused" for none.
QString shown(const std::optional<SettingsUpdate>& u) {
  if (!u) return QStringLiteral("refused");
  QStringList folders;
  // Role, path and settle time are left out, so the rows compare names, keep-to and logins.
  for (const FolderUpdate& f : u->folders) folders << f.originalName.value_or(QStringLiteral("-")) + QLatin1Char('>') + f.name;
  return folders.join(QLatin1Char(',')) + QStringLiteral(" | ") + u->keepTo.value_or(QStringLiteral("-")) +
         QStringLiteral(" | ") + u->allowedLogins.join(QLatin1Char(','));
}

}  // namespace

// The user's changes (against what the draft was loaded from) land on the settings as they are now;
// a login allowed elsewhere is never dropped; folders changed on both sides can't be told apart.
TEST(SettingsMerge, TheUsersChangesOnTheCurrentSettings) {
  const auto renamed = [](SettingsUpdate& u) {
    u.folders[1].name = QStringLiteral("Crates");
    // An update refers to keep-to by name, so renaming the folder has to change it here too.
    u.keepTo = QStringLiteral("Crates");
  };
  const auto withLogins = [](QStringList logins) {
    // The generic parameter lets the same helper change the user's update or the file's settings,
    // as both have allowedLogins. The list is captured by value because the function's parameter
    // is gone when the lambda runs.
    return [logins](auto& x) { x.allowedLogins = logins; };
  };
  const auto crates = [](ConfigSettings& s) {
    s.folders.push_back({QStringLiteral("Crates"), QStringLiteral("library"), QStringLiteral("~/crates"), true, 10});
  };
  const struct {
    const char* what;
    std::function<void(SettingsUpdate&)> mine;
    std::function<void(ConfigSettings&)> elsewhere;
    // Logins start from the file's list, then the user's removals and additions are applied. From
    // dj@x, with me@x added here and friend@x elsewhere, this gives dj@x,friend@x,me@x. Friend@X
    // counts as already present, and the file's spelling stays. For folders, one side's change is
    // taken whole, and a keep-to of "-" leaves the file's value as it is.
    const char* sent;
  } cases[] = {
      {"nothing changed elsewhere: the draft as it is, a login typed twice sent twice",
       withLogins({"dj@x", "me@x", "me@x"}), [](ConfigSettings&) {}, "Inbox>Inbox,Library>Library | Library | dj@x,me@x,me@x"},
      {"allowed elsewhere, a folder renamed here", renamed, withLogins({"dj@x", "friend@x"}),
       "Inbox>Inbox,Library>Crates | Crates | dj@x,friend@x"},
      {"a login added on each side", withLogins({"dj@x", "me@x"}), withLogins({"dj@x", "friend@x"}),
       "Inbox>Inbox,Library>Library | Library | dj@x,friend@x,me@x"},
      {"removed here, another allowed elsewhere", withLogins({}), withLogins({"dj@x", "friend@x"}),
       "Inbox>Inbox,Library>Library | Library | friend@x"},
      {"the same login added on both sides, in another case", withLogins({"dj@x", "Friend@X"}),
       withLogins({"dj@x", "friend@x"}), "Inbox>Inbox,Library>Library | Library | dj@x,friend@x"},
      {"blank pieces elsewhere are no change", [](SettingsUpdate&) {}, withLogins({" dj@x ", ""}),
       "Inbox>Inbox,Library>Library | Library | dj@x"},
      {"folders changed elsewhere, logins here: their folders, the file's keep-to", withLogins({"dj@x", "me@x"}), crates,
       "Inbox>Inbox,Library>Library,Crates>Crates | - | dj@x,me@x"},
      {"folders changed on both sides", renamed, crates, "refused"},
      {"keep-to changed elsewhere, a folder renamed here", renamed,
       [](ConfigSettings& s) { s.keepTo = QStringLiteral("Inbox"); }, "refused"},
      {"the same rename on both sides", renamed,
       [](ConfigSettings& s) {
         // Both sides end with the same folders and keep-to, so there is no conflict, and the
         // login added alongside is kept.
         s.folders[1].name = QStringLiteral("Crates");
         s.keepTo = QStringLiteral("Crates");
         s.allowedLogins << QStringLiteral("friend@x");
       },
       "Inbox>Inbox,Library>Crates | Crates | dj@x,friend@x"},
  };
  for (const auto& c : cases) {
    SettingsUpdate mine = untouched(loaded());
    c.mine(mine);
    ConfigSettings current = loaded();
    c.elsewhere(current);
    // loaded() is built afresh for each role, so changes to one copy can't show up in the base.
    EXPECT_EQ(shown(mergedUpdate(mine, loaded(), current)), QString::fromUtf8(c.sent)) << c.what;
  }
}

// A restart that couldn't read config.toml back: the draft takes what the save wrote.
TEST(SettingsMerge, SavedSettingsFollowTheUpdate) {
  SettingsUpdate sent = untouched(loaded());
  sent.folders[1].name = QStringLiteral("Crates");
  // No original name and no settle time, as for a folder just added in the window.
  sent.folders.push_back({std::nullopt, QStringLiteral("New"), QStringLiteral("inbox"), QStringLiteral("/new"), std::nullopt});
  sent.keepTo.reset();
  sent.allowedLogins = {QStringLiteral(" a@x "), QStringLiteral("")};
  const ConfigSettings s = savedSettings(loaded(), sent);
  ASSERT_EQ(s.folders.size(), 3);
  EXPECT_EQ(s.folders[1].name, QStringLiteral("Crates"));
  // The renamed folder keeps the settle time it was sent with.
  EXPECT_EQ(s.folders[1].settleSeconds, 10);
  EXPECT_EQ(s.folders[2].settleSeconds, 60);  // an inbox's default
  EXPECT_EQ(s.keepTo, QStringLiteral("Library"));  // an absent keep-to leaves the file's
  // Logins are trimmed and empty ones dropped, so " a@x " and "" leave one entry.
  EXPECT_EQ(s.allowedLogins, QStringList{QStringLiteral("a@x")});
  EXPECT_EQ(s.bind, QStringLiteral("127.0.0.1:8686"));
}
