/*
 * Checks the log shared by the app and the server it starts: opening it with a start marker,
 * keeping it private, rotating it, and finding the line that explains a failure. The marker ties
 * these together, because openLog writes it before the server's own output and failureLine uses it
 * to ignore earlier runs. lastLogLines applies the same choice to the end of a file, and
 * exitMessage takes the result. The file tests use real files, since modes and sizes are part of
 * what is checked.
 */
#include "tavernel_core/server_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/qt_print.hpp"
#include "support/temp_dir.hpp"

namespace slog = tavernel::serverLog;
namespace fs = std::filesystem;

namespace {

QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

// The mask keeps the permission bits and drops the file type. If stat fails, the zeroed struct
// gives 0, which matches none of the modes expected here.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

TEST(ServerLog, FailureLineChoice) {
  std::string twentyOneAfterError = "Error: too early\n";
  // With these 20 lines after it, the error is the 21st line from the end, which is too far back
  // to be reported.
  for (int i = 0; i < 20; ++i) twentyOneAfterError += "line " + std::to_string(i) + "\n";
  const struct {
    std::string text;
    // The expected text starts at the ERROR level, without the timestamp, or follows a leading
    // "Error: ", which is cut. When several errors qualify the last one wins, so "x ERROR y" loses
    // to the "Error: can't listen" line below it.
    std::optional<QString> line;
  } cases[] = {
      {"", std::nullopt},
      {"\n\n\n", std::nullopt},
      {"a\nb\n\n", std::nullopt},  // an INFO line tells the user nothing
      {"Error: first\n2026-12-15T03:58:00.1Z ERROR morvel: later\n2026 INFO tail\n", QStringLiteral("ERROR morvel: later")},
      // The last error, not a later warning.
      {"2026 ERROR morvel: old\n2026  WARN morvel::net: helper gone\n2026 INFO tail\n",
       QStringLiteral("ERROR morvel: old")},
      {"2026  WARN morvel::net: helper gone\n", std::nullopt},
      // Only the last run counts: an error before the latest start marker belongs to an earlier one.
      {"Error: earlier run\n\n--- Tavernel app starting the server, 2026-12-15 03:58:00 +0000 ---\n"
       "2026  WARN morvel::net: helper gone\n",
       std::nullopt},
      {"2026 ERROR a\n--- Tavernel app starting the server, 2026-12-15 03:58:00 +0000 ---\n2026 ERROR b\nc\n",
       QStringLiteral("ERROR b")},
      {"x ERROR y\nError: can't listen on 127.0.0.1:8686\n\nCaused by:\n    Address in use\n",
       QStringLiteral("can't listen on 127.0.0.1:8686")},
      {"2026 INFO saw ERRORS and WARNINGS\nlast\n", std::nullopt},
      {"Error: a Error: b\n", QStringLiteral("a b")},
      {twentyOneAfterError, std::nullopt},
      {"\xa9 ERROR ok\n", QStringLiteral("ERROR ok")},  // a character cut at the start
  };
  for (const auto& c : cases) EXPECT_EQ(slog::failureLine(QByteArray::fromStdString(c.text)), c.line) << c.text;

  // The give-up message after a kill: an older warning of the run is no cause.
  const QByteArray killed = "2026 ERROR morvel: earlier run" + slog::startMarker(QDateTime::currentDateTimeUtc()) +
                            "2026-12-15T03:58:00Z  WARN morvel::net: the helper exited\n2026 INFO morvel: serving\n";
  // The marker hides the earlier run's ERROR and the warning doesn't count, so failureLine gives
  // nothing and the message falls back to naming the signal.
  EXPECT_EQ(slog::exitMessage(9, true, slog::failureLine(killed)), QStringLiteral("The server was ended by signal 9 (Killed)."));
}

TEST(ServerLog, LastLogLinesReadsOnlyTheEnd) {
  morvel_test::TempDir dir;
  // An error line before the last 8,000 bytes is not found; a cut character at the start is replaced.
  const std::string filler(7'990, 'x');
  // The 7,990 filler bytes and the 18 after them make 8,008, so the last 8,000 begin eight bytes
  // into the filler and the first line lies outside them.
  dir.write("a.log", "Error: old\n" + filler + "\n2026 ERROR ok \xc3\xa9\n");
  EXPECT_EQ(slog::lastLogLines(q(dir / "a.log")), QStringLiteral("ERROR ok \u00e9"));
  // 12 bytes for the first line, 2 for the é, 7,985 of filler and a line break make exactly 8,000,
  // so the error line is just within reach.
  dir.write("b.log", "Error: here\n\xc3\xa9" + std::string(7'985, 'y') + "\n");
  EXPECT_EQ(slog::lastLogLines(q(dir / "b.log")), std::optional<QString>(QStringLiteral("here")));
  EXPECT_EQ(slog::lastLogLines(q(dir / "missing.log")), std::nullopt);
  fs::create_directories(dir / "folder.log");
  EXPECT_EQ(slog::lastLogLines(q(dir / "folder.log")), std::nullopt);
  dir.write("empty.log", "");
  EXPECT_EQ(slog::lastLogLines(q(dir / "empty.log")), std::nullopt);
}

TEST(ServerLog, OpenLogMakesPrivateFilesAndWritesTheMarker) {
  morvel_test::TempDir dir;
  // Neither state nor tavernel exists yet, so openLog has to create both, and both must come out
  // as 0700.
  const fs::path file = dir / "state" / "tavernel" / "tavernel.log";
  const QDateTime when(QDate(2026, 10, 19), QTime(14, 3, 7), Qt::UTC);
  EXPECT_EQ(slog::startMarker(when), QByteArray("\n--- Tavernel app starting the server, 2026-10-19 14:03:07 +0000 ---\n"));
  {
    const auto fd = slog::openLog(q(file), when);
    ASSERT_TRUE(fd);
    // Close-on-exec keeps the descriptor from leaking into programs the app starts, unless it is
    // handed on deliberately.
    EXPECT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    ASSERT_EQ(::write(fd.get(), "server line\n", 12), 12);
  }
  EXPECT_EQ(morvel_test::read_file(file), std::string(slog::startMarker(when).constData()) + "server line\n");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
  EXPECT_EQ(modeOf(file.parent_path().parent_path()), 0700u);

  // An older 0644 log becomes private; the text is kept.
  ::chmod(file.c_str(), 0644);
  { const auto fd = slog::openLog(q(file), when); }
  EXPECT_EQ(modeOf(file), 0600u);
  const std::string marker = slog::startMarker(when).toStdString();
  // Opening again appends a second marker after the old text instead of truncating it.
  EXPECT_EQ(morvel_test::read_file(file), marker + "server line\n" + marker);

  // A folder in the file's place gives no descriptor.
  fs::create_directories(dir / "dir.log");
  EXPECT_FALSE(slog::openLog(q(dir / "dir.log"), when));
}

TEST(ServerLog, RotationAboveTheLimit) {
  morvel_test::TempDir dir;
  const fs::path file = dir / "tavernel.log";
  const fs::path rotated = dir / "tavernel.log.1";
  dir.write("tavernel.log.1", "earlier copy");
  dir.write("tavernel.log", std::string(slog::sizeLimit, 'a'));
  slog::rotateLogIfLarge(q(file));
  EXPECT_EQ(fs::file_size(file), static_cast<uintmax_t>(slog::sizeLimit));  // exactly the limit stays
  EXPECT_EQ(morvel_test::read_file(rotated), "earlier copy");

  {
    std::ofstream more(file, std::ios::app);
    more << 'b';
  }
  slog::rotateLogIfLarge(q(file));
  // file_size throws for a missing path, so the log must still be there after rotation, emptied.
  // The one byte over the limit triggers it, and the full content replaces the earlier copy in
  // tavernel.log.1.
  EXPECT_EQ(fs::file_size(file), 0u);
  EXPECT_EQ(fs::file_size(rotated), static_cast<uintmax_t>(slog::sizeLimit + 1));
  EXPECT_EQ(modeOf(rotated), 0600u);
  slog::rotateLogIfLarge(q(dir / "missing.log"));  // nothing to do, no failure
}

TEST(ServerLog, EnsureLogExistsCreatesAnEmptyFileOnce) {
  morvel_test::TempDir dir;
  const fs::path file = dir / "new" / "tavernel.log";
  slog::ensureLogExists(q(file));
  EXPECT_EQ(fs::file_size(file), 0u);
  EXPECT_EQ(modeOf(file), 0600u);
  // The second call must leave an existing log's content alone, so the file gets some text first.
  dir.write("new/tavernel.log", "kept");
  slog::ensureLogExists(q(file));
  EXPECT_EQ(morvel_test::read_file(file), "kept");
}
