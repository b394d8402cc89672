/*
 * Checks how the login entry is written, read back and repaired. Exec values are tested first as
 * plain strings. The later tests use real files in a temporary home: setEnabled creates or removes
 * the entry, target() parses its Exec line back into a path, and followThisCopy decides from that
 * path whether to rewrite it. Steps within a test build on the file the previous step left, so
 * their order matters.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFile>

#include "support/qt_print.hpp"
#include "support/temp_dir.hpp"
#include "tavernel_core/login_item.hpp"
#include "tavernel_core/xdg_autostart.hpp"

namespace entry = tavernel::desktopEntry;
using tavernel::LoginItem::followThisCopy;
using tavernel::LoginItem::setEnabled;

namespace {

QString qpath(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

// Members are initialised in the order they stand: home takes its path from dir, and store its
// folders from home. Moving one up would build it from a member that doesn't exist yet.
struct Home {
  morvel_test::TempDir dir;
  QString home = qpath(dir.path());
  tavernel::XdgAutostart store{home + QStringLiteral("/.config"), home};
  std::string entry() const { return morvel_test::read_file((home + QStringLiteral("/.config/autostart/app.tavernel.desktop")).toStdString()); }
  QString program(const char* rel) const {
    const auto p = dir.write(rel, "#!/bin/sh\n");
    return qpath(p);
  }
};

}  // namespace

TEST(Autostart, ExecRoundTripsOfAwkwardPaths) {
  const char* paths[] = {
      "/usr/bin/tavernel",
      "/home/dj/My Apps/tavernel",
      "/home/dj/\"quoted\"/tavernel",
      "/home/dj/100% sure/tavernel",
      "/home/dj/$HOME`x`/back\\slash/tavernel",
      "/home/dj/tab\there/tavernel",
      "/home/dj/caf\xc3\xa9/tavernel",
  };
  for (const char* p : paths) {
    const QString path = QString::fromUtf8(p);
    const QString exec = entry::execValue({path});
    // Comparing with a one-item list also proves that spaces and quotes didn't split the path.
    EXPECT_EQ(entry::execArguments(exec), QStringList{path}) << exec.toStdString();
  }
  // Two layers of escaping add up. Quoting turns an inner " into \", then the desktop file's own
  // string escaping doubles that backslash, which gives \\". A literal backslash goes from one to
  // two to four, and % becomes %% because a single one starts a field code.
  EXPECT_EQ(entry::execValue({QStringLiteral("/a b/100%/\"x\"")}), QStringLiteral(R"("/a b/100%%/\\"x\\"")"));
  EXPECT_EQ(entry::execValue({QStringLiteral("/a\\b")}), QStringLiteral(R"("/a\\\\b")"));
}

TEST(Autostart, ExecValuesAsOthersWriteThem) {
  // No value means the string can't be parsed, while an empty string parses to an empty list. The
  // field code %U is dropped, but a % right before the closing quote is an error, as is an
  // unquoted $.
  const struct {
    const char* value;
    std::optional<QStringList> arguments;
  } cases[] = {
      {"tavernel", QStringList{"tavernel"}},
      {"/usr/bin/tavernel %U", QStringList{"/usr/bin/tavernel"}},
      {"\"/opt/My App/tavernel\" --flag", QStringList{"/opt/My App/tavernel", "--flag"}},
      {"/opt/100%%/tavernel", QStringList{"/opt/100%/tavernel"}},
      {"", QStringList{}},
      {"\"/opt/unterminated", std::nullopt},
      {"\"/opt/a\"b", std::nullopt},
      {"\"/opt/\\q\"", std::nullopt},
      {"/opt/a\\", std::nullopt},
      {"\"/opt/50%\"", std::nullopt},
      {"/opt/$x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(entry::execArguments(QString::fromUtf8(c.value)), c.arguments) << c.value;
}

TEST(Autostart, OnOffAndTarget) {
  Home h;
  const QString program = h.home + QStringLiteral("/My \"Apps\" 100%/tavernel");
  EXPECT_EQ(h.store.target(), std::nullopt);
  EXPECT_EQ(setEnabled(h.store, program, false), std::nullopt);  // already off
  EXPECT_EQ(setEnabled(h.store, program, true), std::nullopt);
  EXPECT_EQ(setEnabled(h.store, program, true), std::nullopt);  // twice, same file
  EXPECT_EQ(h.entry(), "[Desktop Entry]\nType=Application\nName=Tavernel\nExec=\"" + h.home.toStdString() +
                           "/My \\\\\"Apps\\\\\" 100%%/tavernel\"\n");
  EXPECT_EQ(h.store.target(), program);
  EXPECT_EQ(setEnabled(h.store, program, false), std::nullopt);
  EXPECT_FALSE(h.store.exists());

  // Files that give no target: no Exec, broken quoting, another group only.
  for (const char* text : {"[Desktop Entry]\nType=Application\n", "[Desktop Entry]\nExec=\"/x/tavernel\n",
                           "[Other]\nExec=/x/tavernel\n", "[Desktop Entry]\nExec=\n"}) {
    h.dir.write(".config/autostart/app.tavernel.desktop", text);
    EXPECT_EQ(h.store.target(), std::nullopt) << text;
  }

  // A folder in the way of the entry's folder makes turning it on fail with a description.
  std::filesystem::remove_all(h.dir / ".config");
  h.dir.write(".config/autostart", "a file");
  EXPECT_TRUE(setEnabled(h.store, program, true).has_value());
}

TEST(Autostart, FollowThisCopy) {
  Home h;
  const QString installed = h.program(".local/bin/tavernel");
  const QString other = h.program("Downloads/tavernel");

  // Off stays off.
  followThisCopy(h.store, installed);
  EXPECT_FALSE(h.store.exists());

  // An entry whose program is gone is pointed at this copy; one that names another existing copy is left.
  setEnabled(h.store, h.home + QStringLiteral("/deleted/tavernel"), true);
  // This copy lies in Downloads, where it can't take over the old label further down, yet it may
  // replace an entry whose program is gone.
  followThisCopy(h.store, other);
  EXPECT_EQ(h.store.target(), other);
  followThisCopy(h.store, installed);
  EXPECT_EQ(h.store.target(), other);

  // A broken entry gives no target, so the repair leaves it unchanged.
  h.dir.write(".config/autostart/app.tavernel.desktop", "[Desktop Entry]\nName=Tavernel\n");
  followThisCopy(h.store, installed);
  EXPECT_EQ(h.entry(), "[Desktop Entry]\nName=Tavernel\n");

  // The old label moves to an installed copy only.
  std::filesystem::remove(h.dir / ".config/autostart/app.tavernel.desktop");
  h.dir.write(".config/autostart/app.morvel.desktop", "[Desktop Entry]\nExec=/old/morvel-app\n");
  followThisCopy(h.store, other);
  EXPECT_TRUE(h.store.oldLabelExists());
  EXPECT_FALSE(h.store.exists());
  // The new entry gets the path passed in; the old Exec, /old/morvel-app, isn't carried over.
  followThisCopy(h.store, installed);
  EXPECT_FALSE(h.store.oldLabelExists());
  EXPECT_EQ(h.store.target(), installed);

  for (const char* p : {"/usr/bin/tavernel", "/opt/t/tavernel"}) EXPECT_TRUE(h.store.isInstalled(QString::fromUtf8(p)));
  EXPECT_TRUE(h.store.isInstalled(h.home + QStringLiteral("/Applications/tavernel")));
  EXPECT_FALSE(h.store.isInstalled(h.home + QStringLiteral("/src/build/bin/tavernel")));
  // Shares only its first characters with /usr, so the check has to compare whole folder names.
  EXPECT_FALSE(h.store.isInstalled(QStringLiteral("/usrx/tavernel")));
}
