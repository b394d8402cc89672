// The collection file and the reload mark: an unchanged text leaves the file alone, a failed or
// interrupted write leaves the old file whole, writers take turns, and the reload mark reads
// whatever was stored.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "morvel_core/durable_write.hpp"
#include "morvel_core/rekordbox.hpp"
#include "support/temp_dir.hpp"
#include "support/track_rows.hpp"

namespace rekordbox_file_test {

namespace rb = morvel_core::rekordbox;
namespace fs = std::filesystem;
using morvel_test::TempDir;
using namespace std::chrono_literals;

// Returns -1 when the file can't be examined. Nanoseconds are kept so that a rewrite within the
// same second would still show.
std::int64_t mtime_ns(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Moves the file's times to second 1000 after the epoch, so any later write is visible without
// waiting for the clock to advance. A failed ASSERT here leaves only this helper, not the calling
// test.
void set_old_mtime(const fs::path& p) {
  const struct timespec times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Directory iteration has no defined order, so the names are sorted to be comparable with a fixed
// list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RekordboxFile, TemporarySiblingReplacesTheExtension) {
  // The last extension is dropped whatever its case and ".xml.morvel-tmp" is added, so
  // "my.lib.XML" keeps "my.lib". A leading dot starts a name, not an extension, so ".hidden" stays
  // whole.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/m/rekordbox.xml", "/m/rekordbox.xml.morvel-tmp"},
      {"/m/collection", "/m/collection.xml.morvel-tmp"},
      {"/m/my.lib.XML", "/m/my.lib.xml.morvel-tmp"},
      {"/m/.hidden", "/m/.hidden.xml.morvel-tmp"},
      {"relative.xml", "relative.xml.morvel-tmp"},
  };
  for (const auto& [path, tmp] : cases) EXPECT_EQ(rb::temporary_sibling(path), fs::path(tmp)) << path;
}

TEST(RekordboxFile, WritesOnlyWhenTheTextChanges) {
  TempDir dir;
  const fs::path file = dir / "new folder" / "deeper" / "rekordbox.xml";
  EXPECT_TRUE(rb::write(file, "one"));  // the missing folders are made
  EXPECT_EQ(morvel_test::read_file(file), "one");
  set_old_mtime(file);
  const auto before = mtime_ns(file);

  // The false result and the untouched time together show that equal text causes no write at all.
  EXPECT_FALSE(rb::write(file, "one"));
  EXPECT_EQ(mtime_ns(file), before);
  EXPECT_EQ(rb::written_at(file), 1000);

  for (const std::string next : {"two", "one\n", "", "t"}) {  // other text, longer, empty, shorter
    EXPECT_TRUE(rb::write(file, next)) << next;
    EXPECT_EQ(morvel_test::read_file(file), next);
  }
  EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"rekordbox.xml"});
  EXPECT_EQ(rb::written_at(dir / "none.xml"), std::nullopt);
  EXPECT_EQ(rb::written_at(dir.path()), std::nullopt);  // a folder is no collection file
}

TEST(RekordboxFile, ALinkedCollectionFileIsWrittenThroughItsLink) {
  // The link stays a link (relative or absolute, its target there or not yet): the file it names
  // gets the text, and no temporary file stays on either side.
  for (const bool relative : {true, false}) {
    for (const bool target_exists : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "relative " << relative << ", target exists " << target_exists);
      TempDir dir;
      fs::create_directories(dir / "real");
      fs::create_directories(dir / "music");
      const fs::path target = dir / "real" / "collection.xml";
      if (target_exists) dir.write("real/collection.xml", "old");
      const fs::path link = dir / "music" / "rekordbox.xml";
      // A relative link is resolved from the folder that holds it, here music, and not from the
      // process's working directory.
      fs::create_symlink(relative ? fs::path("../real/collection.xml") : target, link);

      EXPECT_TRUE(rb::write(link, "new"));
      // Renaming a temporary file onto the link's own path would have replaced the link with a
      // plain file.
      EXPECT_TRUE(fs::is_symlink(link));
      EXPECT_EQ(morvel_test::read_file(target), "new");
      // The comparison with the old text has to go through the link too, or an unchanged document
      // would be written each time.
      EXPECT_FALSE(rb::write(link, "new"));
      EXPECT_EQ(names_in(dir / "music"), std::vector<std::string>{"rekordbox.xml"});
      EXPECT_EQ(names_in(dir / "real"), std::vector<std::string>{"collection.xml"});
    }
  }
}

TEST(RekordboxFile, FailedWritesLeaveTheOldFileWholeAndNoTemporaryFile) {
  struct Case {
    std::string name;
    std::function<fs::path(const TempDir&)> prepare;  // returns the path to write
    std::string message;                               // a part of the error's text
  };
  const std::vector<Case> cases = {
      {"parent is a file", [](const TempDir& d) { return d.write("file", "old") / "rekordbox.xml"; },
       "Not a directory"},
      {"path is a folder",
       [](const TempDir& d) {
         fs::create_directories(d / "rekordbox.xml");
         d.write("rekordbox.xml/inside", "x");
         return d / "rekordbox.xml";
       },
       "rekordbox.xml"},
      {"temporary path is a link",
       [](const TempDir& d) {
         // The link sits exactly where the temporary file would go. Opening it must fail instead
         // of following it, or the text would land in "target".
         d.write("target", "precious");
         fs::create_symlink(d / "target", d / "rekordbox.xml.morvel-tmp");
         return d.write("rekordbox.xml", "old");
       },
       "Too many levels of symbolic links"},
  };
  std::vector<Case> all = cases;
  if (::geteuid() != 0) {  // permission bits stop nobody but root
    all.push_back({"read-only folder",
                   [](const TempDir& d) {
                     const auto file = d.write("ro/rekordbox.xml", "old");
                     // Read and execute let the folder be listed and its file read, but no new
                     // name can be created in it, so the temporary file can't be made.
                     fs::permissions(d / "ro", fs::perms::owner_read | fs::perms::owner_exec);
                     return file;
                   },
                   "Permission denied"});
  }
  for (const auto& c : all) {
    TempDir dir;
    const fs::path path = c.prepare(dir);
    // Taken after prepare, so the link planted at the temporary path counts as present before, and
    // must still be there afterwards.
    const auto before = names_in(dir.path());
    try {
      rb::write(path, "new text");
      ADD_FAILURE() << c.name << ": no error";
    } catch (const morvel_core::durable_write::WriteError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
      EXPECT_FALSE(e.code().message().empty());
    }
    EXPECT_EQ(names_in(dir.path()), before) << c.name;
    // Where the parent is a file or the path is a folder there is no old document, and this check
    // is skipped.
    if (fs::is_regular_file(path)) {
      EXPECT_EQ(morvel_test::read_file(path), "old") << c.name;
    }
    if (fs::exists(dir / "target")) {
      EXPECT_EQ(morvel_test::read_file(dir / "target"), "precious");
    }
    // Write permission is given back so that the temporary folder can be removed when dir goes out
    // of scope.
    if (fs::exists(dir / "ro")) fs::permissions(dir / "ro", fs::perms::owner_all);
  }
}

TEST(RekordboxFile, AFullDiskLeavesTheOldFileWhole) {
  // A file size limit makes writes fail as a full disk does.
  TempDir dir;
  const fs::path file = dir.write("rekordbox.xml", "old");
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // Going over the size limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with an error that can be reported.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  // Only the soft limit is lowered. The hard one stays, so an unprivileged process can raise the
  // limit again afterwards.
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error;
  try {
    rb::write(file, std::string(5000, 'x'));
  } catch (const morvel_core::durable_write::WriteError& e) {
    // The message is kept and checked later, because the limit and the signal handler must be
    // restored before anything else writes to a file.
    error = e.code().message();
  }
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(error, "File too large");
  EXPECT_EQ(morvel_test::read_file(file), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"rekordbox.xml"});
}

TEST(RekordboxFile, ConcurrentWritersTakeTurnsAndReadersSeeWholeTexts) {
  TempDir dir;
  const fs::path file = dir / "rekordbox.xml";
  std::vector<std::string> texts;
  // Each text repeats its own letter and has its own length, from 200,000 to 205,000 bytes, so a
  // mixture or a cut text equals none of them.
  for (char c = 'a'; c < 'a' + 6; ++c) texts.push_back(std::string(200'000 + (c - 'a') * 1000, c));
  // The file must exist before the reader starts, or a first read without a file would be counted
  // as torn.
  ASSERT_TRUE(rb::write(file, texts[0]));

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      const std::string got = morvel_test::read_file(file);
      if (std::find(texts.begin(), texts.end(), got) == texts.end()) ++torn;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (std::size_t w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) {
        try {
          // Each writer starts at a different text, so writers running side by side tend to carry
          // different contents and really replace each other's.
          rb::write(file, texts[(w + static_cast<std::size_t>(i)) % texts.size()]);
        } catch (const std::exception&) {
          // An exception that leaves a thread function ends the whole process, so failures are
          // counted here and checked after the joins.
          ++failures;
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  // The reader is stopped only after the last writer has finished, so it reads throughout all the
  // replacements.
  stop = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"rekordbox.xml"});
}

TEST(RekordboxFile, AKilledWriterLeavesTheOldOrTheNewDocument) {
  TempDir dir;
  const fs::path file = dir / "rekordbox.xml";
  // Texts of several megabytes make a write last long enough for the kill to land in the middle of
  // it.
  const std::string old_text(8'000'000, 'o');
  const std::string new_text(12'000'000, 'n');
  std::mt19937 rng(7);
  for (int round = 0; round < 6; ++round) {
    // From the second round on, this also runs after a killed writer, so whatever makes writers
    // take turns must not stay held once its process is gone.
    ASSERT_NO_THROW(rb::write(file, old_text));
    const pid_t child = ::fork();
    if (child == 0) {
      // The child leaves through _exit in both cases, so it never returns into the test runner or
      // runs the exit handlers copied from the parent.
      try {
        rb::write(file, new_text);
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    // A random delay of 0 to 30 ms spreads the kills over the stages of a write. The child may
    // already be done, which is why the new text is accepted as well as the old.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30'000)(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string now = morvel_test::read_file(file);
    EXPECT_TRUE(now == old_text || now == new_text) << "round " << round << ": " << now.size() << " bytes";
  }
  // A temporary file a killed writer left is taken over by the next write.
  EXPECT_TRUE(rb::write(file, "after"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"rekordbox.xml"});
}

TEST(RekordboxReloadMark, ReadsOnlyDecimalSeconds) {
  auto c = morvel_test::memory_db();
  EXPECT_EQ(rb::reloaded_at(c), std::nullopt);
  rb::set_reloaded_at(c, 1'700'000'000);
  EXPECT_EQ(rb::reloaded_at(c), 1'700'000'000);
  rb::set_reloaded_at(c, -5);  // replaced, still one row
  EXPECT_EQ(rb::reloaded_at(c), -5);
  EXPECT_EQ(morvel_test::count(c, "SELECT count(*) FROM meta WHERE key = 'rekordbox_reloaded_at'"), 1);

  struct Case {
    std::string stored;
    std::optional<std::int64_t> read;
  };
  // The whole stored text must be one optional sign followed by digits, so surrounding spaces,
  // fractions and exponents give no mark. Both ends of the 64-bit range are read exactly, and one
  // past the upper end gives no value instead of wrapping round.
  const std::vector<Case> cases = {
      {"12", 12},
      {"+12", 12},
      {"-12", -12},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"123456789012345678901234567890", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& k : cases) {
    // This UPDATE needs the row that set_reloaded_at made above; without one it would change
    // nothing and every case would read no mark.
    c.prepare("UPDATE meta SET value = ?1 WHERE key = 'rekordbox_reloaded_at'").bind(1, k.stored).run();
    EXPECT_EQ(rb::reloaded_at(c), k.read) << k.stored;
  }
  // Stored by hand as a blob or a number: read as its text.
  c.exec("UPDATE meta SET value = x'3432' WHERE key = 'rekordbox_reloaded_at'");
  // The blob x'3432' holds the bytes of the characters 4 and 2, hence 42.
  EXPECT_EQ(rb::reloaded_at(c), 42);
}

TEST(RekordboxReloadMark, TracksWrittenAfterTheMarkNeedAReload) {
  auto c = morvel_test::memory_db();
  const auto add = [&](const std::string& id, std::optional<std::int64_t> written, std::string role = "library",
                       std::string state = "ok") {
    morvel_test::insert(c, morvel_test::track(id, "/m/" + id + ".mp3", role, state));
    // An empty optional is stored as NULL, meaning that the tags were never written.
    c.prepare("UPDATE tracks SET tags_written_at = ?2 WHERE id = ?1").bind_all(id, written).run();
  };
  add("never", std::nullopt);
  add("old", 100);
  add("same", 200);
  add("new", 300);
  add("inbox", 400, "inbox");
  add("gone", 500, "library", "missing");
  const auto ids = [&](std::optional<std::int64_t> since) {
    std::vector<std::string> out;
    for (const auto& t : rb::tags_changed_since(c, since)) out.push_back(t.id);
    return out;
  };
  // Without a mark every library track with a write time is listed, newest first. "never" has no
  // time, and "inbox" and "gone" are left out by role and state although their times are the
  // latest.
  EXPECT_EQ(ids(std::nullopt), (std::vector<std::string>{"new", "same", "old"}));
  EXPECT_EQ(ids(200), std::vector<std::string>{"new"});  // the mark's own second doesn't count
  EXPECT_EQ(ids(300), std::vector<std::string>{});
  // A negative mark is an ordinary time before all the others, not a sign for "no mark"; the
  // result is the same only because every write came later.
  EXPECT_EQ(ids(-10), (std::vector<std::string>{"new", "same", "old"}));
}

}  // namespace rekordbox_file_test
