// The transfer algorithm: failures injected at every step, races at the destination, moves within
// and across file systems.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "morvel_core/log.hpp"
#include "morvel_core/transfer.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using morvel_core::transfer::Digest;
using morvel_core::transfer::RealFs;
using morvel_core::transfer::TransferError;
using morvel_core::transfer::temp_path_for;
using morvel_core::transfer::transfer;
using morvel_test::read_file;
using morvel_test::TempDir;

namespace transfer_test {

// The std::errc values are the system's errno numbers, so they appear in the messages expected
// below: io_error gives "os error 5".
std::error_code err(std::errc e) { return std::make_error_code(e); }

// The real file system, with any operation replaceable; every call is recorded by name.
class ScriptedFs : public morvel_core::transfer::Fs {
 public:
  // Public so that a hook can do the real operation first and then damage its result or change the
  // files around it.
  RealFs real;
  // An empty hook means the real operation runs; a test sets only the ones it needs.
  std::function<std::error_code(const fs::path&, const fs::path&)> on_rename;
  std::function<std::error_code(const fs::path&, const fs::path&, Digest&)> on_copy;
  std::function<std::error_code(const fs::path&)> on_remove;
  std::function<std::error_code(const fs::path&)> on_sync_dir;
  std::function<std::error_code(const fs::path&, Digest&)> on_hash;
  // In call order. Names are added before the operation runs, so a call that fails is listed too.
  std::vector<std::string> calls;

  std::error_code rename(const fs::path& from, const fs::path& to) override {
    calls.emplace_back("rename");
    return on_rename ? on_rename(from, to) : real.rename(from, to);
  }
  std::error_code copy(const fs::path& from, const fs::path& to, Digest& read) override {
    calls.emplace_back("copy");
    return on_copy ? on_copy(from, to, read) : real.copy(from, to, read);
  }
  std::error_code remove_file(const fs::path& path) override {
    calls.emplace_back("remove_file");
    return on_remove ? on_remove(path) : real.remove_file(path);
  }
  std::error_code sync_dir(const fs::path& dir) override {
    calls.emplace_back("sync_dir");
    return on_sync_dir ? on_sync_dir(dir) : real.sync_dir(dir);
  }
  std::error_code hash(const fs::path& path, Digest& out) override {
    calls.emplace_back("hash");
    return on_hash ? on_hash(path, out) : real.hash(path, out);
  }

  // The first rename (a move's own) fails as if the destination were on another file system;
  // later renames (putting the copy in place) go to the real one unless `later` is given.
  void cross_device(std::function<std::error_code(const fs::path&, const fs::path&)> later = {}) {
    // The flag lives in the lambda's own state, and std::exchange hands out true only once. This
    // replaces any on_rename already set, so a test that has its own must pass it as `later`. The
    // lambda holds `this`, so the object must stay where it is while the hook is in use.
    on_rename = [this, first = true, later](const fs::path& from, const fs::path& to) mutable {
      if (std::exchange(first, false)) return err(std::errc::cross_device_link);
      return later ? later(from, to) : real.rename(from, to);
    };
  }
};

// Turns the result into text so that one comparison covers both cases: a transfer that wrongly
// succeeds gives "no error", which matches none of the expected messages. Other exceptions pass
// through and fail the test.
std::string transfer_error(ScriptedFs& fs, const fs::path& from, const fs::path& to, bool copy) {
  try {
    transfer(fs, from, to, copy);
  } catch (const TransferError& e) {
    return e.what();
  }
  return "no error";
}

// What a transfer reports: its outcome, how the bytes got there and why a source stayed.
std::string outcome(const morvel_core::transfer::Transferred& t) {
  // Indexed by the value of the outcome, so the order here must follow the enumerators. A source
  // that stayed gives, for example, "source_kept by copy: " and then the reason.
  const char* names[] = {"moved", "copied", "source_kept"};
  std::string out = names[static_cast<int>(t.outcome)];
  out += t.by_copy ? " by copy" : " by rename";
  if (!t.why_kept.empty()) out += ": " + t.why_kept;
  return out;
}

std::string content_of(std::size_t size) {
  std::string s(size, '\0');
  // The division by 7 shifts the pattern as it goes on: byte 1 is 131 and byte 7 is (917 + 1) &
  // 0xff = 150. One fault case below depends on the value at offset 100000.
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// Names in a folder, hidden ones included.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // A directory iterator gives entries in no particular order, so they are sorted to compare with
  // a fixed list. A leftover temporary file would appear as an extra entry.
  std::sort(out.begin(), out.end());
  return out;
}

void write_file(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

struct Fixture {
  // Members are initialised in the order they are declared. The folder must come first, and the
  // content before the source, because later initialisers use them.
  TempDir dir;
  // 204817 bytes, the number that appears in the expected mismatch messages.
  std::string content = content_of(200 * 1024 + 17);
  fs::path from = dir.write("inbox/Release/01 Track.mp3", content);
  // Creates the destination's folder but not the file, so the destination starts out free.
  fs::path to = [this] {
    fs::create_directories(dir / "library/20261019");
    return dir / "library/20261019/01 Track.mp3";
  }();
};

// A fault at one step of the copy, and the text it must give.
struct FaultCase {
  std::string name;
  // Installs the hooks. They may keep references to both arguments, so those have to outlive the
  // transfer.
  std::function<void(ScriptedFs&, const Fixture&)> inject;
  std::string expected;           // "{to}" stands for the destination
  std::string left_at_destination;  // "" when the destination must not exist
  // For faults that a plain copy never reaches: it hashes only the copy, while a move hashes the
  // original as well before removing it.
  bool move_only = false;
};

// The cases hold no file system or fixture of their own. References are bound only when inject is
// called, so a fresh pair can be given to each run.
std::vector<FaultCase> fault_cases() {
  return {
      {"out_of_space_half_way",
       [](ScriptedFs& sfs, const Fixture&) {
         // Leaves 102408 of the 204817 bytes under the temporary name and then fails, so there is
         // a partial file to clear away.
         sfs.on_copy = [](const fs::path& from, const fs::path& to, Digest&) {
           const auto bytes = read_file(from);
           write_file(to, bytes.substr(0, bytes.size() / 2));
           return err(std::errc::no_space_on_device);
         };
       },
       "copying to {to}: No space left on device (os error 28)", ""},
      {"short_write_reported_as_success",
       [](ScriptedFs& sfs, const Fixture&) {
         // The digest describes the whole source and the call reports success. Only reading the
         // written file back shows that 1000 bytes are left.
         sfs.on_copy = [&sfs](const fs::path& from, const fs::path& to, Digest& read) {
           const auto ec = sfs.real.copy(from, to, read);
           fs::resize_file(to, 1000);
           return ec;
         };
       },
       "the copy didn't match the original (204817 vs 1000 bytes)", ""},
      {"same_length_other_bytes",
       [](ScriptedFs& sfs, const Fixture&) {
         // The byte at offset 100000 is 0xad in the source, since (13100000 + 14285) & 0xff = 173,
         // so writing 0x5a is a real change. The length stays the same and only the digest can
         // tell.
         sfs.on_copy = [&sfs](const fs::path& from, const fs::path& to, Digest& read) {
           const auto ec = sfs.real.copy(from, to, read);
           std::fstream f(to, std::ios::in | std::ios::out | std::ios::binary);
           f.seekp(100000);
           f.put('\x5a');
           return ec;
         };
       },
       "the copy didn't match the original (204817 vs 204817 bytes)", ""},
      {"copy_unreadable",
       [](ScriptedFs& sfs, const Fixture& fx) {
         // Fails only for the temporary name, so the original can still be read and the message
         // must name the copy.
         sfs.on_hash = [&sfs, &fx](const fs::path& p, Digest& out) {
           return p == temp_path_for(fx.to) ? err(std::errc::io_error) : sfs.real.hash(p, out);
         };
       },
       "reading the copy: Input/output error (os error 5)", ""},
      {"original_unreadable_before_a_move_deletes_it",
       [](ScriptedFs& sfs, const Fixture& fx) {
         // The opposite case: the copy reads back well, but the original can't be checked, so the
         // move must not go on to delete it.
         sfs.on_hash = [&sfs, &fx](const fs::path& p, Digest& out) {
           return p == fx.from ? err(std::errc::io_error) : sfs.real.hash(p, out);
         };
       },
       "reading the original: Input/output error (os error 5)", "", true},
      {"rename_into_place_fails",
       [](ScriptedFs& sfs, const Fixture& fx) {
         // Only a rename onto the final name fails. Another rename would be reported as done
         // without moving anything.
         auto fail_into_place = [&fx](const fs::path&, const fs::path& to) {
           return to == fx.to ? err(std::errc::io_error) : std::error_code{};
         };
         sfs.on_rename = fail_into_place;
       },
       "putting the copy in place: Input/output error (os error 5)", ""},
      {"folder_not_flushed",
       [](ScriptedFs& sfs, const Fixture&) {
         // The flush comes after the rename, so the copy already has its final name when this
         // fails and must be taken away again.
         sfs.on_sync_dir = [](const fs::path&) { return err(std::errc::io_error); };
       },
       "putting the copy in place: Input/output error (os error 5)", ""},
      {"destination_appears_during_copy",
       [](ScriptedFs& sfs, const Fixture& fx) {
         // The other file appears once the copy is written but before it is put in place, so the
         // check made at the start has already passed.
         sfs.on_copy = [&sfs, &fx](const fs::path& from, const fs::path& to, Digest& read) {
           const auto ec = sfs.real.copy(from, to, read);
           write_file(fx.to, "theirs");
           return ec;
         };
       },
       "{to} already exists", "theirs"},
      {"destination_appears_between_check_and_rename",
       [](ScriptedFs& sfs, const Fixture& fx) {
         // The narrowest window: the file is created immediately before the real rename. No
         // earlier check can see it, so the rename itself has to refuse the taken name.
         sfs.on_rename = [&sfs, &fx](const fs::path& from, const fs::path& to) {
           if (to == fx.to) write_file(fx.to, "theirs");
           return sfs.real.rename(from, to);
         };
       },
       "{to} already exists", "theirs"},
  };
}

// Puts the destination in place of the first "{to}", which is 4 characters long. A text without it
// comes back unchanged.
std::string fill_to(std::string text, const fs::path& to) {
  const auto at = text.find("{to}");
  if (at != std::string::npos) text.replace(at, 4, to.string());
  return text;
}

TEST(Transfer, CopyIsVerifiedKeepsTheSourceAndItsModificationTime) {
  Fixture fx;
  // 400 days back, so a copy stamped with the current time can't pass by chance.
  const fs::file_time_type when = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  fs::last_write_time(fx.from, when);
  ScriptedFs sfs;

  EXPECT_EQ(outcome(transfer(sfs, fx.from, fx.to, true)), "copied by copy");

  EXPECT_TRUE(read_file(fx.to) == fx.content);
  EXPECT_TRUE(read_file(fx.from) == fx.content);
  EXPECT_EQ(fs::last_write_time(fx.to), when);
  EXPECT_EQ(names_in(fx.to.parent_path()), std::vector<std::string>{"01 Track.mp3"});
  // The order matters: the copy is read back under its temporary name before it gets the final
  // one, and the folder is flushed after the rename so that the new name lasts.
  EXPECT_EQ(sfs.calls, (std::vector<std::string>{"copy", "hash", "rename", "sync_dir"}));
}

TEST(Transfer, MoveWithinOneFileSystemIsOneRename) {
  Fixture fx;
  ScriptedFs sfs;

  EXPECT_EQ(outcome(transfer(sfs, fx.from, fx.to, false)), "moved by rename");

  EXPECT_TRUE(read_file(fx.to) == fx.content);
  EXPECT_FALSE(fs::exists(fx.from));
  // Both folders are flushed before the move counts as done.
  EXPECT_EQ(sfs.calls, (std::vector<std::string>{"rename", "sync_dir", "sync_dir"}));
  EXPECT_EQ(names_in(fx.to.parent_path()), std::vector<std::string>{"01 Track.mp3"});
}

TEST(Transfer, MoveWhoseFolderCannotBeFlushedIsPutBack) {
  Fixture fx;
  ScriptedFs sfs;
  // The rename has already worked when this fails, so the file is in the new folder and has to be
  // moved back.
  sfs.on_sync_dir = [](const fs::path&) { return err(std::errc::io_error); };

  EXPECT_EQ(transfer_error(sfs, fx.from, fx.to, false), "moving " + fx.from.string() + ": Input/output error (os error 5)");

  EXPECT_TRUE(read_file(fx.from) == fx.content);
  EXPECT_EQ(names_in(fx.to.parent_path()), std::vector<std::string>{});
}

TEST(Transfer, MoveAcrossFileSystemsRemovesTheSourceOnlyOnceTheCopyIsVerifiedAndDurable) {
  Fixture fx;
  ScriptedFs sfs;
  sfs.cross_device();

  EXPECT_EQ(outcome(transfer(sfs, fx.from, fx.to, false)), "moved by copy");

  EXPECT_TRUE(read_file(fx.to) == fx.content);
  EXPECT_FALSE(fs::exists(fx.from));
  // The first rename is the attempt that fails with the cross-device error. The two hashes read
  // the copy and the original. The source is removed only after the copy has its final name and
  // its folder is flushed; the last flush follows that removal.
  EXPECT_EQ(sfs.calls,
            (std::vector<std::string>{"rename", "copy", "hash", "hash", "rename", "sync_dir", "remove_file", "sync_dir"}));
}

TEST(Transfer, ExistingDestinationFailsBeforeAnythingIsTouched) {
  for (const bool copy : {true, false}) {
    Fixture fx;
    write_file(fx.to, "theirs");
    ScriptedFs sfs;

    EXPECT_EQ(transfer_error(sfs, fx.from, fx.to, copy), fx.to.string() + " already exists");

    // Nothing was asked of the file system object, so the refusal came before the first rename or
    // copy.
    EXPECT_TRUE(sfs.calls.empty());
    EXPECT_EQ(read_file(fx.to), "theirs");
    EXPECT_TRUE(read_file(fx.from) == fx.content);
  }
}

TEST(Transfer, DanglingSymbolicLinkAtTheDestinationCountsAsExisting) {
  Fixture fx;
  // fs::exists follows the link and would call this name free. The check has to look at the link
  // itself.
  fs::create_symlink(fx.dir / "nowhere", fx.to);
  ScriptedFs sfs;
  EXPECT_EQ(transfer_error(sfs, fx.from, fx.to, true), fx.to.string() + " already exists");
  EXPECT_TRUE(fs::is_symlink(fx.to));
}

TEST(Transfer, MoveNeverReplacesAFileThatAppearsBeforeItsRename) {
  Fixture fx;
  ScriptedFs sfs;
  sfs.on_rename = [&](const fs::path& from, const fs::path& to) {
    // Runs after the transfer's own check for an existing file has passed, so what protects the
    // other file is that the real rename never replaces.
    write_file(to, "theirs");
    return sfs.real.rename(from, to);
  };

  EXPECT_EQ(transfer_error(sfs, fx.from, fx.to, false), fx.to.string() + " already exists");

  EXPECT_EQ(read_file(fx.to), "theirs");
  EXPECT_TRUE(read_file(fx.from) == fx.content);
}

TEST(Transfer, MoveRenameFailureNamesTheSource) {
  Fixture fx;
  ScriptedFs sfs;
  sfs.on_rename = [](const fs::path&, const fs::path&) { return err(std::errc::permission_denied); };

  EXPECT_EQ(transfer_error(sfs, fx.from, fx.to, false),
            "moving " + fx.from.string() + ": Permission denied (os error 13)");
  // Only a cross-device error leads to a copy. A refused permission ends the move at once, with no
  // copy tried.
  EXPECT_EQ(sfs.calls, std::vector<std::string>{"rename"});
  EXPECT_TRUE(read_file(fx.from) == fx.content);
  EXPECT_FALSE(fs::exists(fx.to));
}

// Every fault, for a copy and for a move across file systems: the source is untouched, the
// destination is as it was (or holds what someone else put there) and no temporary file is left.
TEST(Transfer, AFailureAtAnyStepLosesNothingAndLeavesNoTemporaryFile) {
  for (const bool copy : {true, false}) {
    for (const auto& c : fault_cases()) {
      if (copy && c.move_only) continue;
      SCOPED_TRACE(c.name + (copy ? " (copy)" : " (move across file systems)"));
      Fixture fx;
      ScriptedFs sfs;
      c.inject(sfs, fx);
      // Has to come after inject. The fault's own rename hook is passed on as `later`, so the
      // first rename reports another file system and the fault strikes when the copy is put in
      // place. With no such hook, the real rename is used there.
      if (!copy) sfs.cross_device(sfs.on_rename);

      EXPECT_EQ(transfer_error(sfs, fx.from, fx.to, copy), fill_to(c.expected, fx.to));

      EXPECT_TRUE(read_file(fx.from) == fx.content);
      if (c.left_at_destination.empty()) {
        EXPECT_EQ(names_in(fx.to.parent_path()), std::vector<std::string>{});
      } else {
        EXPECT_EQ(names_in(fx.to.parent_path()), std::vector<std::string>{"01 Track.mp3"});
        EXPECT_EQ(read_file(fx.to), c.left_at_destination);
      }
      // remove_file is the call that takes away the source of a finished move, as the call lists
      // above show. None may be made when a step before it failed.
      EXPECT_EQ(std::count(sfs.calls.begin(), sfs.calls.end(), "remove_file"), 0);
    }
  }
}

TEST(Transfer, MoveAcrossFileSystemsKeepsAnOriginalThatChangedAfterItWasRead) {
  Fixture fx;
  ScriptedFs sfs;
  sfs.cross_device();
  sfs.on_copy = [&](const fs::path& from, const fs::path& to, Digest& read) {
    const auto ec = sfs.real.copy(from, to, read);
    // The temporary stream is closed at the end of the statement, so the 17 bytes are in the file
    // before the copy returns. The original then has 204817 + 17 = 204834 bytes, the first number
    // in the message; the second is the copy's.
    std::ofstream(from, std::ios::app) << "still downloading";
    return ec;
  };

  EXPECT_EQ(transfer_error(sfs, fx.from, fx.to, false), "the copy didn't match the original (204834 vs 204817 bytes)");

  EXPECT_TRUE(read_file(fx.from) == fx.content + "still downloading");
  EXPECT_EQ(names_in(fx.to.parent_path()), std::vector<std::string>{});
}

TEST(Transfer, CopyOfASourceRewrittenWhileItWasCopiedIsRefused) {
  // A tagger that "preserves timestamps" rewrites the Inbox file in place with the same size and
  // puts its modification time back: what was read may be half old, half new. Or another file
  // with the same size and time takes its name. The copy goes; the source stays as it is.
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases = {
      {"rewritten in place",
       [](const fs::path& from) {
         // Opened without truncation and written at an offset inside the file, so four bytes
         // change and the size doesn't.
         const int fd = ::open(from.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "NEW!", 4, 1000), 4);
         ::close(fd);
       }},
      {"replaced by a rename",
       [](const fs::path& from) {
         // The second file has the same bytes and size but is another inode. It is made in the
         // same folder so that the rename can't cross file systems.
         const fs::path other = fs::path(from).concat(".other");
         fs::copy_file(from, other);
         fs::rename(other, from);
       }},
  };
  for (const auto& [name, rewrite] : cases) {
    SCOPED_TRACE(name);
    Fixture fx;
    // Taken before anything is changed: it supplies the times to put back and the values to
    // compare with at the end.
    struct stat before {};
    ASSERT_EQ(::stat(fx.from.c_str(), &before), 0);
    // The source's last change lies well behind the rewrite, as a settled download's does.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ScriptedFs sfs;
    // The loop's names are structured bindings, which C++17 doesn't let a lambda capture directly,
    // so the hook takes its own copy.
    sfs.on_copy = [&, rewrite = rewrite](const fs::path& from, const fs::path& to, Digest& read) {
      const auto ec = sfs.real.copy(from, to, read);
      rewrite(from);
      // With the size and both times as before, only the inode number or its change time can give
      // the rewrite away. The change time can't be set back, and this very call moves it on.
      const struct timespec times[2] = {before.st_atim, before.st_mtim};
      EXPECT_EQ(::utimensat(AT_FDCWD, from.c_str(), times, 0), 0);
      return ec;
    };
    std::string expected = fx.from.string() + " changed while it was copied; it was left as it is";

    EXPECT_EQ(transfer_error(sfs, fx.from, fx.to, true), expected);

    struct stat after {};
    ASSERT_EQ(::stat(fx.from.c_str(), &after), 0);
    // These two confirm that the disguise held: the transfer did not refuse merely because the
    // size or the modification time was different.
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(names_in(fx.to.parent_path()), std::vector<std::string>{});
    EXPECT_EQ(names_in(fx.from.parent_path()), std::vector<std::string>{"01 Track.mp3"});
  }
}

TEST(Transfer, MoveAcrossFileSystemsNeverDeletesAFileThatReplacedTheOriginal) {
  // A re-download finishing in the Inbox file's place after the copy was made and flushed: the new
  // file is not the one copied, and stays.
  Fixture fx;
  ScriptedFs sfs;
  sfs.cross_device();
  // In a move the first flush comes after both hashes and the rename into place. The swap
  // therefore happens when verification has already passed and only the removal of the source is
  // left.
  sfs.on_sync_dir = [&, first = true](const fs::path& dir) mutable {
    if (std::exchange(first, false)) {
      const auto fresh = fx.dir.write("inbox/Release/.fresh", "the new download");
      fs::rename(fresh, fx.from);
    }
    return sfs.real.sync_dir(dir);
  };
  std::string log_lines;
  morvel_core::log::capture_for_tests(&log_lines);

  // This is an outcome and not an error: the destination holds a verified copy, and the reason
  // tells why the source is still there.
  EXPECT_EQ(outcome(transfer(sfs, fx.from, fx.to, false)), "source_kept by copy: it changed since it was copied");
  // The log writes into a local string, so the capture is ended before that string goes away.
  morvel_core::log::capture_for_tests(nullptr);

  EXPECT_TRUE(read_file(fx.to) == fx.content);
  EXPECT_EQ(read_file(fx.from), "the new download");
  EXPECT_NE(log_lines.find("the original changed since it was copied"), std::string::npos) << log_lines;
}

TEST(Transfer, FifoInPlaceOfTheSourceIsRefusedWithoutWaiting) {
  for (const bool copy : {true, false}) {
    SCOPED_TRACE(copy);
    Fixture fx;
    fs::remove(fx.from);
    ASSERT_EQ(::mkfifo(fx.from.c_str(), 0600), 0);
    ScriptedFs sfs;
    // Within one file system a rename would never open the source, so the move is forced onto the
    // copying path.
    if (!copy) sfs.cross_device();
    // Should the copy open the FIFO and wait, a writer comes and goes: the copy would then see an
    // empty file.
    std::atomic<bool> done{false};
    std::thread writer([&] {
      while (!done) {
        // Opening a FIFO for writing without blocking fails while nobody has it open for reading.
        // The thread therefore tries again every 20 ms until a reader turns up or the test is
        // done; a blocking open could hang the join below.
        const int fd = ::open(fx.from.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          ::close(fd);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });

    const std::string error = transfer_error(sfs, fx.from, fx.to, copy);
    done = true;
    writer.join();

    EXPECT_EQ(error, fx.from.string() + " is not a regular file: Invalid argument (os error 22)");
    EXPECT_EQ(names_in(fx.to.parent_path()), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_fifo(fx.from));
  }
}

TEST(Transfer, MovedSourceThatCannotBeRemovedIsLoggedNotFailed) {
  Fixture fx;
  ScriptedFs sfs;
  sfs.cross_device();
  // The source stays on disk because the real removal never runs. The copy is complete by then, so
  // the move reports success with a reason and a warning.
  sfs.on_remove = [](const fs::path&) { return err(std::errc::read_only_file_system); };
  std::string log_lines;
  morvel_core::log::capture_for_tests(&log_lines);

  EXPECT_EQ(outcome(transfer(sfs, fx.from, fx.to, false)), "source_kept by copy: Read-only file system (os error 30)");
  morvel_core::log::capture_for_tests(nullptr);

  EXPECT_TRUE(read_file(fx.to) == fx.content);
  EXPECT_TRUE(read_file(fx.from) == fx.content);
  EXPECT_NE(log_lines.find("WARN"), std::string::npos) << log_lines;
  EXPECT_NE(log_lines.find("morvel_core::transfer"), std::string::npos) << log_lines;
  EXPECT_NE(log_lines.find("copied, but couldn't remove the original"), std::string::npos) << log_lines;
  EXPECT_NE(log_lines.find(fx.from.string()), std::string::npos) << log_lines;
  EXPECT_NE(log_lines.find("Read-only file system (os error 30)"), std::string::npos) << log_lines;
}

TEST(Transfer, LeftoverTemporaryFileFailsOneCopyAndIsClearedByIt) {
  Fixture fx;
  write_file(temp_path_for(fx.to), "interrupted");
  RealFs real;

  // The inner catch checks the message and the kind, then throws again so that the macro can see
  // the type. Without the rethrow the macro would report that nothing was thrown.
  EXPECT_THROW(
      {
        try {
          transfer(real, fx.from, fx.to, true);
        } catch (const TransferError& e) {
          EXPECT_EQ(std::string(e.what()), "copying to " + fx.to.string() + ": File exists (os error 17)");
          EXPECT_EQ(e.kind(), TransferError::Kind::System);
          throw;
        }
      },
      TransferError);
  // The failed attempt also cleared the leftover, which is why the same transfer works the second
  // time.
  EXPECT_EQ(names_in(fx.to.parent_path()), std::vector<std::string>{});

  EXPECT_EQ(outcome(transfer(real, fx.from, fx.to, true)), "copied by copy");
  EXPECT_TRUE(read_file(fx.to) == fx.content);
}

TEST(Transfer, SourceNamedLikeTheTemporaryFileIsNeverDeleted) {
  for (const bool copy : {true, false}) {
    TempDir dir;
    const auto to = dir / "a.mp3";
    // The source sits exactly where the temporary copy would go. Clearing that name after the
    // failure, as is done for a leftover, would here destroy the original.
    const auto from = dir.write(temp_path_for(to).filename(), "the only copy");
    ScriptedFs sfs;
    if (!copy) sfs.cross_device();

    EXPECT_EQ(transfer_error(sfs, from, to, copy), "copying to " + to.string() + ": File exists (os error 17)");

    EXPECT_EQ(read_file(from), "the only copy");
    EXPECT_FALSE(fs::exists(to));
  }
}

TEST(Transfer, PathWithANulByteIsRefusedBeforeItCanNameAnotherFile) {
  for (const bool copy : {true, false}) {
    Fixture fx;
    // Cut at the NUL, these would name the decoys.
    const auto decoy = fx.dir.write("library/20261019/a", "decoy");
    const auto hidden_decoy = fx.dir.write("library/20261019/.a", "decoy");
    // The length is given because a plain literal would end at the NUL. Read as a C string, this
    // name is "a", and a hidden temporary name built from it is ".a", the two decoys.
    const auto to = fx.to.parent_path() / std::string("a\0b.mp3", 7);
    ScriptedFs sfs;

    // In messages the NUL is shown as the replacement character. The escape takes exactly four hex
    // digits, so the b after it is a letter of the name.
    const auto shown_to = fx.to.parent_path().string() + "/a\uFFFDb.mp3";
    const auto expected = copy ? "copying to " + shown_to : "moving " + fx.from.string();
    EXPECT_EQ(transfer_error(sfs, fx.from, to, copy), expected + ": Invalid argument (os error 22)");

    EXPECT_TRUE(sfs.calls.empty());
    EXPECT_EQ(read_file(decoy), "decoy");
    EXPECT_EQ(read_file(hidden_decoy), "decoy");
    EXPECT_TRUE(read_file(fx.from) == fx.content);

    // 13 characters and the NUL. Cut there, the path would name the existing folder, which must
    // still be there afterwards.
    const auto nul_source = fx.dir / std::string("inbox/Release\0", 14);
    EXPECT_THAT(transfer_error(sfs, nul_source, fx.to, copy), testing::EndsWith(": Invalid argument (os error 22)"));
    EXPECT_TRUE(fs::exists(fx.dir / "inbox/Release"));
  }
}

TEST(Transfer, MissingSourceFailsTheCopyAndLeavesNothing) {
  Fixture fx;
  ScriptedFs sfs;
  // The file it couldn't read is named, not the destination.
  EXPECT_EQ(transfer_error(sfs, fx.dir / "inbox/gone.mp3", fx.to, true),
            "reading " + (fx.dir / "inbox/gone.mp3").string() + ": No such file or directory (os error 2)");
  // Checks that the failed read left no empty destination or temporary file behind.
  EXPECT_EQ(names_in(fx.to.parent_path()), std::vector<std::string>{});
}

TEST(Transfer, NameOfTheLongestLengthCanBeCopied) {
  Fixture fx;
  // 251 + 4 = 255 bytes. The temporary name adds 12 more, so it must be shortened, or the real
  // file system would refuse to create it.
  const auto to = fx.to.parent_path() / (std::string(251, 'n') + ".mp3");
  RealFs real;
  EXPECT_EQ(outcome(transfer(real, fx.from, to, true)), "copied by copy");
  EXPECT_TRUE(read_file(to) == fx.content);
  EXPECT_EQ(names_in(to.parent_path()), std::vector<std::string>{to.filename().string()});
}

// A real second file system: a folder on the memory file system at /dev/shm, when there is one
// and it is not the file system of the temporary folder.
class TransferOtherDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/dev/shm/morvel-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) GTEST_SKIP() << "no /dev/shm here";
    // Set only once the folder exists, so that TearDown removes nothing when mkdtemp failed.
    shm_ = tmpl;
    struct stat a {}, b {};
    // Both folders must be readable and on different devices; otherwise a move would be a plain
    // rename and these tests would prove nothing. A skip here also skips the test body.
    if (::stat(shm_.c_str(), &a) != 0 || ::stat(disk_.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
      GTEST_SKIP() << "/dev/shm is on the same file system as " << disk_.path();
    }
  }
  void TearDown() override {
    // TearDown runs after a skip too. The error code keeps a failed clean-up from throwing.
    std::error_code ec;
    if (!shm_.empty()) fs::remove_all(shm_, ec);
  }
  TempDir disk_;
  fs::path shm_;
};

TEST_F(TransferOtherDevice, MoveIsAVerifiedCopyThenTheSourceGoes) {
  const auto content = content_of(3 * 1024 * 1024 + 5);
  // Each direction is tried, with a source written freshly for it, because the move removes it.
  for (const bool to_shm : {true, false}) {
    const auto from = to_shm ? disk_.write("a.flac", content) : shm_ / "b.flac";
    if (!to_shm) write_file(from, content);
    const auto to = to_shm ? shm_ / "a.flac" : disk_ / "b.flac";
    // No hooks are set, so this only records the calls. The cross-device error comes from the
    // system, and the list must equal the one with the simulated error.
    ScriptedFs sfs;

    EXPECT_EQ(outcome(transfer(sfs, from, to, false)), "moved by copy");

    EXPECT_TRUE(read_file(to) == content);
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(sfs.calls,
              (std::vector<std::string>{"rename", "copy", "hash", "hash", "rename", "sync_dir", "remove_file", "sync_dir"}));
    EXPECT_FALSE(fs::exists(temp_path_for(to)));
  }
}

TEST_F(TransferOtherDevice, FailedMoveKeepsTheSource) {
  const auto content = content_of(100000);
  const auto from = disk_.write("a.flac", content);
  const auto to = shm_ / "a.flac";
  ScriptedFs sfs;
  sfs.on_hash = [&](const fs::path& p, Digest& out) {
    // Only reading back the copy fails. By then the data is on the second file system under its
    // temporary name, which must be gone at the end.
    return p == temp_path_for(to) ? err(std::errc::io_error) : sfs.real.hash(p, out);
  };

  EXPECT_EQ(transfer_error(sfs, from, to, false), "reading the copy: Input/output error (os error 5)");

  EXPECT_TRUE(read_file(from) == content);
  EXPECT_EQ(names_in(shm_), std::vector<std::string>{});
}

}  // namespace transfer_test
