// The file step of a keep when the file system fails or races: the original is never harmed, a
// destination name only ever holds a complete, verified file, and no temporary file is left or
// deleted that this keep did not make.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "morvel_core/curation.hpp"
#include "support/curation_fixture.hpp"

namespace fs = std::filesystem;
using morvel_core::config::Config;
using morvel_core::curation::PerformedKeep;
using morvel_core::curation::perform_keep;
using morvel_core::curation::PlannedKeep;
using morvel_core::curation::revert_keep;
using morvel_core::transfer::temp_path_for;
using morvel_test::content_of;
using morvel_test::CurationWorld;
using morvel_test::FaultFs;
using morvel_test::is_temp_name;
using morvel_test::os_error;
using morvel_test::read_file;

namespace curation_keep_faults_test {

// Every file under a folder, by path relative to it.
std::vector<std::string> files_under(const fs::path& dir) {
  std::vector<std::string> out;
  // A folder that isn't there counts as empty. Without this check the directory iterator would
  // throw, and a keep that removed its folder couldn't be told apart from a broken test.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).string());
  }
  // Directory iteration has no fixed order, so the list is sorted before it is compared with an
  // expected one.
  std::sort(out.begin(), out.end());
  return out;
}

// One way for the file step to go wrong. `arm` hangs the fault on the file system before the keep
// runs, and gets the destination because some faults put a rival file there. `copy` false runs the
// keep as a move.
struct Case {
  const char* name;
  bool copy;
  std::function<void(FaultFs&, const fs::path& to)> arm;
  std::string error;  // "{to}" stands for the destination, "{from}" for the source
};

// Replaces the first occurrence of each placeholder. With /L/01.mp3 as the destination, "{to}
// already exists" becomes "/L/01.mp3 already exists", while a text without placeholders comes back
// unchanged.
std::string filled(std::string text, const fs::path& from, const fs::path& to) {
  for (const auto& [name, path] : {std::pair{"{to}", to}, std::pair{"{from}", from}}) {
    const auto at = text.find(name);
    if (at != std::string::npos) text.replace(at, std::string_view(name).size(), path.string());
  }
  return text;
}

TEST(KeepFaults, AFailedTransferLeavesTheOriginalAndNoFileAtTheDestination) {
  const std::string original = content_of(300'000);
  const std::vector<Case> cases = {
      {"copy corrupted after copying", true,
       [](FaultFs& f, const fs::path&) {
         // The extra byte lands in the temporary file once the copy is complete, so the copy
         // itself reports success and only the comparison with the original can notice: 300000
         // bytes against 300001.
         f.after_copy = [](const fs::path&, const fs::path& temp) {
           std::ofstream(temp, std::ios::app) << 'x';
         };
       },
       "the copy didn't match the original (300000 vs 300001 bytes)"},
      {"disk full while copying across file systems", false,
       [](FaultFs& f, const fs::path&) {
         // EXDEV on the direct rename makes the move fall back to copying. Renames out of a
         // temporary name get an empty error code and go on, because the fallback needs one to put
         // its copy in place.
         f.before_rename = [](const fs::path& from, const fs::path&) {
           return is_temp_name(from) ? std::error_code() : os_error(EXDEV);
         };
         // The hook writes the first 1000 bytes itself before it reports the error, so the keep is
         // left with a real partial temporary file to clear away.
         f.before_copy = [](const fs::path& from, const fs::path& temp) {
           // Half a copy, then no room.
           std::ofstream(temp, std::ios::binary) << read_file(from).substr(0, 1000);
           return os_error(ENOSPC);
         };
       },
       "copying to {to}: No space left on device (os error 28)"},
      {"the Inbox file is rewritten in place during the copy, its size and time put back", true,
       [](FaultFs& f, const fs::path&) {
         // The same four bytes go back at offset 1000 and both times are restored, so content,
         // size and modification time all end as they began. What still gives the write away is
         // the inode's change time, which utimensat can't set back.
         f.after_copy = [](const fs::path& from, const fs::path&) {
           struct stat before {};
           ASSERT_EQ(::stat(from.c_str(), &before), 0);
           // Without the pause the rewrite could fall into the same timestamp tick as the file's
           // creation, and the change time might then look untouched.
           std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the write that made it
           const std::string same = read_file(from).substr(1000, 4);  // what a tagger writes back
           const int fd = ::open(from.c_str(), O_WRONLY);
           ASSERT_GE(fd, 0);
           ASSERT_EQ(::pwrite(fd, same.data(), 4, 1000), 4);
           ::close(fd);
           // utimensat reads the access time from the first slot and the modification time from
           // the second, so the order matters.
           const struct timespec times[2] = {before.st_atim, before.st_mtim};
           ASSERT_EQ(::utimensat(AT_FDCWD, from.c_str(), times, 0), 0);
         };
       },
       "{from} changed while it was copied; it was left as it is"},
      {"another file takes the name during the copy", true,
       [](FaultFs& f, const fs::path& to) {
         // `to` is captured by value because the hook runs inside perform_keep, long after `arm`
         // has returned.
         f.after_copy = [to](const fs::path&, const fs::path&) { std::ofstream(to) << "theirs"; };
       },
       "{to} already exists"},
      {"another file takes the name between the check and the rename", false,
       [](FaultFs& f, const fs::path& to) {
         // Two renames pass through here. The direct one is refused with EXDEV; the second, from
         // the temporary name, finds a rival file written a moment before it runs. A plain POSIX
         // rename would replace that file silently, so the keep has to place its copy in a way
         // that refuses an existing name.
         f.before_rename = [to](const fs::path& from, const fs::path&) {
           if (!is_temp_name(from)) return os_error(EXDEV);
           std::ofstream(to) << "theirs";
           return std::error_code();
         };
       },
       "{to} already exists"},
      {"the copy can't be read back", false,
       [](FaultFs& f, const fs::path&) {
         f.before_rename = [](const fs::path& from, const fs::path&) {
           return is_temp_name(from) ? std::error_code() : os_error(EXDEV);
         };
         // Hashing fails for the temporary file and works for the original, so the error must come
         // from reading back the copy. A copy that can't be checked has to be treated as a failed
         // one.
         f.before_hash = [](const fs::path& p) { return is_temp_name(p) ? os_error(EIO) : std::error_code(); };
       },
       "reading the copy: Input/output error (os error 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own world and its own hooks, so no leftover file or armed fault reaches
    // the next case.
    CurationWorld w;
    const auto from = w.dir.write("Inbox/Release/01.mp3", original);
    const auto to = w.library / "20261019" / "01.mp3";
    FaultFs f;
    c.arm(f, to);
    const Config config = w.config(c.copy ? "" : "transfer = \"move\"\n");

    const PerformedKeep done = perform_keep(f, config, PlannedKeep{"t1", from, to, nullptr});

    EXPECT_EQ(done.error, filled(c.error, from, to));
    EXPECT_EQ(read_file(from), original);
    // The destination exists only in the cases where a rival took the name. There the rival's
    // content must survive, and the listing must hold that one file, which also proves that the
    // temporary file is gone from a folder that had to stay.
    if (fs::exists(to)) {
      EXPECT_EQ(read_file(to), "theirs");
      EXPECT_EQ(files_under(w.library), std::vector<std::string>{"20261019/01.mp3"});
    } else {
      // Nothing left behind, not even the folder the keep created.
      EXPECT_FALSE(fs::exists(to.parent_path()));
    }
  }
}

// The three cases share one file system object, so its copy counter at the end covers them all:
// each refusal has to come before any copying starts.
TEST(KeepFaults, RefusesSourcesItCannotReadOrPlace) {
  CurationWorld w;
  const auto config = w.config();
  FaultFs f;
  const auto in_library = w.dir.write("Library/old/01.mp3", "kept before");
  // The link sits in the inbox but points into the library. Refusing it shows that the inbox check
  // looks at where the path really leads, not at how it is spelled.
  fs::create_symlink(in_library, w.inbox / "link.mp3");
  // A plain file under the batch name makes creating "20261019/Rel" fail with ENOTDIR.
  w.dir.write("Library/20261019", "a file where the batch folder would be");
  const auto ok = w.dir.write("Inbox/ok.mp3", "x");
  struct Case {
    fs::path from;
    fs::path to;
    std::string error;
  } cases[] = {
      {w.inbox / "gone.mp3", w.library / "b" / "gone.mp3", "can't read the file: No such file or directory (os error 2)"},
      {w.inbox / "link.mp3", w.library / "b" / "link.mp3", "the file isn't inside an inbox folder"},
      {ok, w.library / "20261019" / "Rel" / "ok.mp3",
       "can't create " + (w.library / "20261019" / "Rel").string() + ": Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(perform_keep(f, config, PlannedKeep{"t", c.from, c.to, nullptr}).error, c.error);
    EXPECT_FALSE(fs::exists(c.to.parent_path()) && fs::is_directory(c.to.parent_path()));
  }
  EXPECT_EQ(f.copies, 0);
  EXPECT_EQ(read_file(in_library), "kept before");
}

TEST(KeepFaults, MovesAcrossFileSystemsAsAVerifiedCopy) {
  CurationWorld w;
  const std::string original = content_of(200'000);
  const auto from = w.dir.write("Inbox/01.mp3", original);
  const auto to = w.library / "20261019" / "01.mp3";
  FaultFs f;
  f.before_rename = [](const fs::path& from, const fs::path&) {
    return is_temp_name(from) ? std::error_code() : os_error(EXDEV);
  };

  const auto done = perform_keep(f, w.config("transfer = \"move\"\n"), PlannedKeep{"t1", from, to, nullptr});

  ASSERT_TRUE(done.ok()) << done.error;
  // The batch folder didn't exist before, so the keep reports it as its own. revert_keep takes
  // this value to know which folder it may remove.
  EXPECT_EQ(done.created_dir, to.parent_path());
  EXPECT_EQ(read_file(to), original);
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(files_under(w.library), std::vector<std::string>{"20261019/01.mp3"});
}

TEST(KeepFaults, ATemporaryFileLeftByACrashIsSetAsideAndNeverDeleted) {
  CurationWorld w;
  const std::string original = content_of(100'000);
  const auto from = w.dir.write("Inbox/01.mp3", original);
  const auto to = w.library / "20261019" / "01.mp3";
  // A crash between the copy and the rename left half a copy.
  const auto stale = temp_path_for(to);
  w.dir.write(fs::relative(stale, w.dir.path()), "half a copy");
  FaultFs f;

  // Both passes use the same world. The copy goes first because it leaves the original in place
  // for the move to use.
  for (const bool copy : {true, false}) {
    SCOPED_TRACE(copy ? "copy" : "move");
    fs::remove(to);
    if (!copy) {
      // A move across file systems goes through the temporary file too.
      f.before_rename = [](const fs::path& a, const fs::path&) {
        return is_temp_name(a) ? std::error_code() : os_error(EXDEV);
      };
      // The first pass has cleared this path, so a second leftover can be put there. Setting it
      // aside must not overwrite the one already set aside.
      w.dir.write(fs::relative(stale, w.dir.path()), "another stale one");
    }
    const auto done = perform_keep(f, w.config(copy ? "" : "transfer = \"move\"\n"), PlannedKeep{"t", from, to, nullptr});
    ASSERT_TRUE(done.ok()) << done.error;
    EXPECT_EQ(read_file(to), original);
    EXPECT_FALSE(fs::exists(stale));
    if (copy) {
      EXPECT_EQ(read_file(from), original);
    } else {
      EXPECT_FALSE(fs::exists(from));
    }
  }
  // Both leftovers are still there, set aside under hidden names no transfer uses.
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(to.parent_path())) {
    if (e.path() != to) kept.push_back(read_file(e.path()));
  }
  std::sort(kept.begin(), kept.end());
  // The inner parentheses keep the commas of the braced list from being read as separate macro
  // arguments.
  EXPECT_EQ(kept, (std::vector<std::string>{"another stale one", "half a copy"}));
}

TEST(KeepFaults, TwoTransfersToOneDestinationNeverShareATemporaryFile) {
  CurationWorld w;
  const std::string a = content_of(500'000, 1);
  const std::string b = content_of(500'000, 2);
  const auto from_a = w.dir.write("Inbox/a.mp3", a);
  const auto from_b = w.dir.write("Inbox/b.mp3", b);
  const auto to = w.library / "20261019" / "Track.mp3";
  // With the folder made beforehand, neither keep owns it, and the one that loses has no folder to
  // take away from under the other.
  fs::create_directories(to.parent_path());
  FaultFs f;
  // Slow copies, so that the two would overlap.
  f.after_copy = [](const fs::path&, const fs::path&) { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
  const Config config = w.config();

  PerformedKeep done_a, done_b;
  std::thread ta([&] { done_a = perform_keep(f, config, PlannedKeep{"a", from_a, to, nullptr}); });
  std::thread tb([&] { done_b = perform_keep(f, config, PlannedKeep{"b", from_b, to, nullptr}); });
  // Both results are written by the threads, so they may be read only after the joins.
  ta.join();
  tb.join();

  // Exactly one keep may win, and either may. The checks below therefore pick the expected content
  // and error by the winner, and both originals must survive.
  ASSERT_NE(done_a.ok(), done_b.ok()) << done_a.error << " / " << done_b.error;
  EXPECT_EQ(done_a.ok() ? done_b.error : done_a.error, to.string() + " already exists");
  EXPECT_EQ(read_file(to), done_a.ok() ? a : b);
  EXPECT_EQ(files_under(w.library), std::vector<std::string>{"20261019/Track.mp3"});
  EXPECT_EQ(read_file(from_a), a);
  EXPECT_EQ(read_file(from_b), b);
}

// A keep whose file step went through and whose recording is about to fail.
struct Performed {
  // Members are initialised in the order they are declared, and each builds on earlier ones: the
  // source needs the world and the content, the settings need `copy`, and `done` runs the keep
  // during construction. Moving a member up can make it read something not yet built.
  CurationWorld w;
  bool copy;
  std::string original = content_of(10'000);
  fs::path from = w.dir.write("Inbox/Rel/01.mp3", original);
  fs::path to = w.library / "20261019" / "01.mp3";
  FaultFs f;
  Config config = w.config(copy ? "" : "transfer = \"move\"\n");
  PlannedKeep plan{"t1", from, to, nullptr};
  PerformedKeep done = perform_keep(f, config, plan);

  explicit Performed(bool c) : copy(c) {}
};

TEST(KeepFaults, AKeepThatCannotBeRecordedIsTakenBack) {
  for (const bool copy : {true, false}) {
    SCOPED_TRACE(copy ? "copy" : "move");
    Performed k(copy);
    ASSERT_TRUE(k.done.ok()) << k.done.error;

    // Passing the created folder lets the undo remove it along with the file. For a copy the undo
    // deletes the copy; for a move it brings the file back to its old path.
    EXPECT_EQ(revert_keep(k.f, k.config, k.plan, k.done.created_dir, "database is locked"),
              "couldn't record the keep, so it was undone: database is locked");
    EXPECT_EQ(read_file(k.from), k.original);
    EXPECT_FALSE(fs::exists(k.to.parent_path()));
  }
}

TEST(KeepFaults, AKeepThatCannotBeTakenBackSaysWhereTheFileIs) {
  for (const bool copy : {true, false}) {
    SCOPED_TRACE(copy ? "copy" : "move");
    Performed k(copy);
    ASSERT_TRUE(k.done.ok()) << k.done.error;
    // Refusing removal blocks the undo of a copy, which has to delete the file at the destination.
    // The undo of a move is blocked by the next line instead: its old path is taken, and a newer
    // file there must not be replaced.
    k.f.before_remove = [](const fs::path&) { return os_error(EACCES); };
    if (!copy) k.w.dir.write("Inbox/Rel/01.mp3", "a new download by that name");

    const auto error = revert_keep(k.f, k.config, k.plan, std::nullopt, "disk I/O error");

    if (copy) {
      EXPECT_EQ(error, "couldn't record the keep (disk I/O error) or remove its copy (Permission denied (os error 13)): "
                       "the copy is at " + k.to.string() + " and the original at " + k.from.string());
      EXPECT_EQ(read_file(k.from), k.original);
    } else {
      EXPECT_EQ(error, "couldn't record the keep (disk I/O error) or move the file back (" + k.from.string() +
                           " already exists): the file is at " + k.to.string());
    }
    // Whatever stopped the undo, the kept file must still be whole where the message says it is.
    EXPECT_EQ(read_file(k.to), k.original);
  }
}

}  // namespace curation_keep_faults_test
