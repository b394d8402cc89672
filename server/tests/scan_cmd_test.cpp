/*
 * Runs the scan command in-process against scratch config and data folders and compares its
 * printed summary, or the files it leaves, with what is expected. The helpers make short audio
 * files, set their times back and return the scan's output as a string. Scans in one test share
 * the data folder, so each count depends on the scans before it and their order matters.
 */
#include "cli/scan_cmd.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "cli/init_cmd.hpp"
#include "morvel_core/db.hpp"
#include "morvel_core/taxonomy/saved_edit.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// Sets both access and modification time back by the given span. utimes takes whole seconds and
// the remaining microseconds separately, so 1'500'000 µs becomes {1, 500'000}. A failed ASSERT
// leaves only this helper; the calling test goes on.
void age(const fs::path& p, std::chrono::seconds by) {
  const auto t = std::chrono::system_clock::now() - by;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  const timeval tv[2] = {{us / 1'000'000, us % 1'000'000}, {us / 1'000'000, us % 1'000'000}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0) << p;
}

fs::path audio(const fs::path& dir, const std::string& format, const std::string& name) {
  morvel_test::AudioSpec spec;
  spec.format = format;
  spec.name = name;
  spec.seconds = 0.3;
  return morvel_test::make_audio(dir, spec);
}

std::string scan(const morvel_test::TempDir& dir, std::optional<std::string> only = std::nullopt) {
  std::ostringstream out;
  morvel::scan(dir / "config", dir / "data", only, out);
  return out.str();
}

}  // namespace

TEST(ScanCmd, PrintsALinePerFolderWithWhatWasFound) {
  morvel_test::TempDir dir;
  fs::create_directories(dir / "Inbox");
  std::ostringstream init_out;
  morvel::init(dir / "config", {dir / "Library", dir / "Inbox", {}, false}, init_out);

  const auto good = audio(dir / "Inbox", "flac", "Release/01 Good.flac");
  const auto gone = audio(dir / "Inbox", "mp3", "Release/02 Gone.mp3");
  morvel_test::write_noise(dir / "Inbox/Release/03 Noise.mp3", 20'000);
  // Not aged below, so it is the one settling: it counts among the 4 tracks but not among the 3
  // read.
  audio(dir / "Inbox", "mp3", "Release/04 Fresh.mp3");
  audio(dir / "Inbox", "mp3", "Release/.hidden.mp3");
  for (const auto& p : {good, gone, dir / "Inbox/Release/03 Noise.mp3"}) age(p, std::chrono::hours(1));

  EXPECT_EQ(scan(dir),
            "Inbox: 4 tracks (3 read), 1 settling, 1 ignored, 1 unreadable, 0 missing\n"
                "Library: " + (dir / "Library").string() + " doesn't exist\n");

  fs::remove(gone);
  // The noise file is unchanged and not read again, so unreadable drops to 0. The removed file is
  // reported missing here, and no longer by the next scan.
  EXPECT_EQ(scan(dir, "Inbox"), "Inbox: 3 tracks (0 read), 1 settling, 1 ignored, 0 unreadable, 1 missing\n");
  // Files whose mode changed are read again, found as their rows say, and not counted.
  for (const auto& p : {good, dir / "Inbox/Release/03 Noise.mp3"}) {
    fs::permissions(p, fs::perms::group_write, fs::perm_options::add);
  }
  EXPECT_EQ(scan(dir, "Inbox"), "Inbox: 3 tracks (0 read), 1 settling, 1 ignored, 0 unreadable, 0 missing\n");
  EXPECT_EQ(scan(dir, "Nope"), "");
}

TEST(ScanCmd, FinishesATaxonomyEditThatAKillStoppedAfterItsCommit) {
  morvel_test::TempDir dir;
  std::ostringstream init_out;
  morvel::init(dir / "config", {dir / "Library", dir / "Inbox", {}, false}, init_out);
  const fs::path file = dir / "config" / "taxonomy.toml";
  const std::string old_text = "# old\n";
  const std::string new_text = "# new\n[[label]]\ntag = \"dubby\"\nname = \"Dubby\"\n";
  dir.write("config/taxonomy.toml", old_text);
  fs::create_directories(dir / "data");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child opens its own connection after the fork, so none is shared between the processes. If
  // the kill didn't happen, _exit would end the child without running the test program's exit
  // handlers, and WIFSIGNALED would fail in the parent.
  if (pid == 0) {
    auto conn = morvel_core::db::open((dir / "data" / "morvel.db").string());
    morvel_core::taxonomy::save_with_database(conn, file, old_text, new_text, [] {},
                                              [](morvel_core::taxonomy::SaveStep s) {
                                                if (s == morvel_core::taxonomy::SaveStep::committed) ::raise(SIGKILL);
                                              });
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  // The commit happened but the file still has the old text, so the new text seen at the end must
  // come from the scan.
  ASSERT_EQ(morvel_test::read_file(file), old_text);
  scan(dir);
  EXPECT_EQ(morvel_test::read_file(file), new_text);
}
