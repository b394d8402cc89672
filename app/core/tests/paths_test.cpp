/*
 * Checks where Paths puts the helper program, the log and the configuration for an environment
 * built by hand, and how it takes over an old state folder. The first test compares strings for
 * made-up paths. The second works on real files in a temporary folder, and its stages build on
 * each other: the move, a second call that finds the new folder in place, and a call with the log
 * folder overridden.
 */
#include "tavernel_core/paths.hpp"

#include <gtest/gtest.h>

#include "support/qt_print.hpp"
#include "support/temp_dir.hpp"

using tavernel::Paths;

namespace {

// The environment starts empty, so variables of the machine running the tests can't leak in. HOME
// goes in first, so a row could replace it.
Paths pathsWith(std::initializer_list<std::pair<const char*, const char*>> vars) {
  QProcessEnvironment env;
  env.insert(QStringLiteral("HOME"), QStringLiteral("/home/dj"));
  for (const auto& [k, v] : vars) env.insert(QString::fromUtf8(k), QString::fromUtf8(v));
  return Paths(env, QStringLiteral("/opt/tavernel/bin"));
}

}  // namespace

TEST(Paths, PlacesFromTheEnvironment) {
  const struct {
    std::initializer_list<std::pair<const char*, const char*>> vars;
    const char* helper;
    // MORVEL_LOG_DIR is the log's own folder, while XDG_STATE_HOME gets a tavernel folder below
    // it: /logs/tavernel.log against /state/tavernel/tavernel.log. A relative XDG_STATE_HOME is
    // ignored and the default under HOME applies.
    const char* logFile;
    // Set but empty still counts as set: MORVEL_CONFIG_DIR="" gives --config followed by an empty
    // argument.
    QStringList globalArgs;
  } cases[] = {
      {{}, "/opt/tavernel/bin/morvel", "/home/dj/.local/state/tavernel/tavernel.log", {}},
      {{{"MORVEL_BIN", "/b/morvel"}, {"MORVEL_LOG_DIR", "/logs"}}, "/b/morvel", "/logs/tavernel.log", {}},
      {{{"XDG_STATE_HOME", "/state"}}, "/opt/tavernel/bin/morvel", "/state/tavernel/tavernel.log", {}},
      {{{"XDG_STATE_HOME", "relative"}}, "/opt/tavernel/bin/morvel", "/home/dj/.local/state/tavernel/tavernel.log", {}},
      {{{"MORVEL_CONFIG_DIR", "/c"}, {"MORVEL_DATA_DIR", "/d"}},
       "/opt/tavernel/bin/morvel",
       "/home/dj/.local/state/tavernel/tavernel.log",
       {"--config", "/c", "--data", "/d"}},
      {{{"MORVEL_CONFIG_DIR", ""}}, "/opt/tavernel/bin/morvel", "/home/dj/.local/state/tavernel/tavernel.log",
       {"--config", ""}},
      {{{"MORVEL_DATA_DIR", "/d"}}, "/opt/tavernel/bin/morvel", "/home/dj/.local/state/tavernel/tavernel.log",
       {"--data", "/d"}},
  };
  for (const auto& c : cases) {
    const Paths p = pathsWith(c.vars);
    EXPECT_EQ(p.helper(), QString::fromUtf8(c.helper));
    EXPECT_EQ(p.logFile(), QString::fromUtf8(c.logFile));
    EXPECT_EQ(p.globalArgs(), c.globalArgs);
  }
  EXPECT_EQ(pathsWith({}).configDir(), QStringLiteral("/home/dj/.config/tavernel"));
  EXPECT_EQ(pathsWith({{"MORVEL_CONFIG_DIR", "/c"}}).configDir(), QStringLiteral("/c"));
  EXPECT_EQ(pathsWith({{"XDG_CONFIG_HOME", "/x"}}).configHome(), QStringLiteral("/x"));
}

TEST(Paths, MoveOldLogRenamesTheOldStateFolderOnce) {
  morvel_test::TempDir dir;
  const QString state = QString::fromStdString(dir.path().string());
  QProcessEnvironment env;
  env.insert(QStringLiteral("HOME"), state);
  env.insert(QStringLiteral("XDG_STATE_HOME"), state);
  const Paths paths(env, QStringLiteral("/bin"));

  dir.write("morvel/morvel.log", "old lines\n");
  dir.write("morvel/other.txt", "kept\n");
  paths.moveOldLog();
  EXPECT_EQ(morvel_test::read_file(dir / "tavernel" / "tavernel.log"), "old lines\n");
  // The folder moves as a whole, so files other than the log come along.
  EXPECT_EQ(morvel_test::read_file(dir / "tavernel" / "other.txt"), "kept\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "morvel"));

  // With the new folder in place, an old one is left alone.
  dir.write("morvel/morvel.log", "older\n");
  paths.moveOldLog();
  EXPECT_EQ(morvel_test::read_file(dir / "tavernel" / "tavernel.log"), "old lines\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "morvel" / "morvel.log"));

  // MORVEL_LOG_DIR turns the move off.
  std::filesystem::remove_all(dir / "tavernel");
  // The new folder had to go first, or its presence alone would stop the move and prove nothing
  // about the variable.
  env.insert(QStringLiteral("MORVEL_LOG_DIR"), state + QStringLiteral("/logs"));
  Paths(env, QStringLiteral("/bin")).moveOldLog();
  EXPECT_TRUE(std::filesystem::exists(dir / "morvel" / "morvel.log"));
  EXPECT_FALSE(std::filesystem::exists(dir / "tavernel"));
}
