// The real file operations: renames that never replace, the byte copy, and BLAKE3 digests
// checked against the independent b3sum program.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <atomic>

#include <fcntl.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
#include <sys/resource.h>
#include <sys/stat.h>

#include "morvel_core/transfer.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using morvel_core::transfer::Digest;
using morvel_core::transfer::link_rename;
using morvel_core::transfer::RealFs;
using morvel_core::transfer::TransferError;
using morvel_test::read_file;
using morvel_test::TempDir;

namespace transfer_fs_test {

// Byte i is the low byte of i * 7919 + (i >> 9): byte 1 is 239, and byte 512 is 1 where byte 0 is
// 0. The shifted term changes the pattern every 512 bytes, so it repeats only after 128 KiB, and
// swapped or repeated neighbouring blocks show up in a comparison or digest.
std::string content_of(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7919 + (i >> 9)) & 0xff);
  return s;
}

// The standard output of a command, or "" when it cannot be run.
std::string run(const std::string& command) {
  // The exit status is dropped, so a command the shell can't find also gives "", which is what the
  // check for b3sum relies on. Newlines in the output are kept, and callers compare with them.
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  ::pclose(pipe);
  return out;
}

using RenameFn = std::error_code (*)(const fs::path&, const fs::path&);

// Gives the member function the shape of RenameFn, so one table can run the same checks on it and
// on link_rename.
std::error_code real_rename(const fs::path& from, const fs::path& to) {
  RealFs real;
  return real.rename(from, to);
}

// Sets or clears the append-only attribute of a folder: its entries can then be added but not
// removed, not even by root. False where the file system or the process cannot do that.
bool set_append_only(const fs::path& dir, bool on) {
#if !defined(__linux__)
  (void)dir;
  (void)on;
  return false;
#else
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // Setting the attributes replaces the whole set, so they are read first and only the append
    // bit is changed; the folder keeps the others.
    flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
#endif
}

TEST(RealFsRename, MovesToAFreeNameAndNeverReplacesATakenOne) {
  const std::pair<const char*, RenameFn> renames[] = {{"RealFs::rename", real_rename}, {"link_rename", link_rename}};
  for (const auto& [name, rename] : renames) {
    SCOPED_TRACE(name);
    TempDir dir;
    const auto a = dir.write("a.mp3", "mine");
    const auto b = dir.write("b.mp3", "theirs");

    EXPECT_EQ(rename(a, b), std::errc::file_exists);
    EXPECT_EQ(read_file(a), "mine");
    EXPECT_EQ(read_file(b), "theirs");

    const auto c = dir / "c.mp3";
    EXPECT_FALSE(rename(a, c));
    EXPECT_FALSE(fs::exists(a));
    EXPECT_EQ(read_file(c), "mine");
    // One name is left for the file. A rename done as a hard link followed by a removal would show
    // 2 here if some name stayed behind.
    EXPECT_EQ(fs::hard_link_count(c), 1u);

    EXPECT_EQ(rename(dir / "gone.mp3", dir / "d.mp3"), std::errc::no_such_file_or_directory);
  }
}

TEST(RealFsRename, ReportsCrossingFileSystems) {
  TempDir dir;
  // mkdtemp overwrites the X's in place, so this has to be a writable string; afterwards it holds
  // the real folder name.
  std::string shm = "/dev/shm/morvel-test-XXXXXX";
  if (::mkdtemp(shm.data()) == nullptr) GTEST_SKIP() << "no /dev/shm here";
  struct stat a {}, b {};
  ::stat(shm.c_str(), &a);
  ::stat(dir.path().c_str(), &b);
  const auto from = dir.write("a.mp3", "mine");
  // The two folders may share a file system, and then there is no crossing to report. EXPECT
  // carries on after a failed check, so the folder is still removed below.
  if (a.st_dev != b.st_dev) {
    EXPECT_EQ(real_rename(from, fs::path(shm) / "a.mp3"), std::errc::cross_device_link);
    EXPECT_EQ(link_rename(from, fs::path(shm) / "a.mp3"), std::errc::cross_device_link);
    EXPECT_EQ(read_file(from), "mine");
  }
  fs::remove_all(shm);
}

TEST(RealFsRename, LinkRenameTakesTheNewNameBackWhenTheOldOneCannotBeRemoved) {
  TempDir dir;
  const auto from = dir.write("locked/a.mp3", "mine");
  if (!set_append_only(dir / "locked", true)) GTEST_SKIP() << "no append-only folders here";

  const auto ec = link_rename(from, dir / "b.mp3");
  // Cleared before any check: while the attribute is set, nothing in the folder can be removed, so
  // the temporary folder could not be cleaned up either.
  set_append_only(dir / "locked", false);

  EXPECT_EQ(ec, std::errc::operation_not_permitted);
  EXPECT_EQ(read_file(from), "mine");
  EXPECT_FALSE(fs::exists(dir / "b.mp3"));
}

TEST(RealFsCopy, CreatesANewFileWithTheSourceBytesAndModificationTime) {
  TempDir dir;
  const auto content = content_of(3 * 1024 * 1024 + 123);
  const auto from = dir.write("a.wav", content);
  // The access time is left alone. The modification time gets an odd number of nanoseconds, so a
  // copy that rounds to seconds or microseconds is caught by the comparison below.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, from.c_str(), times, 0), 0);
  const auto to = dir / "b.wav";
  RealFs real;

  Digest read;
  ASSERT_FALSE(real.copy(from, to, read));

  EXPECT_TRUE(read_file(to) == content);
  struct stat st {};
  ASSERT_EQ(::stat(to.c_str(), &st), 0);
  EXPECT_EQ(fs::last_write_time(to), fs::last_write_time(from));  // to the nanosecond
  // The mask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the copy must have mode 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  Digest again;
  ASSERT_FALSE(real.hash(to, again));
  EXPECT_EQ(read, again);
  EXPECT_EQ(read.bytes, content.size());

  // The copy only ever creates: an existing file is refused and left alone.
  const auto other = dir.write("c.wav", "theirs");
  EXPECT_EQ(real.copy(from, other, read), std::errc::file_exists);
  EXPECT_EQ(read_file(other), "theirs");
}

TEST(RealFsCopy, OriginalStillBeingWrittenIsNeverTakenForTheCopy) {
  TempDir dir;
  // 32 MiB keeps the copy busy long enough for the writer to append while it runs.
  const auto from = dir.write("inbox/a.wav", content_of(32 * 1024 * 1024));
  fs::create_directories(dir / "library");
  const auto to = dir / "library/a.wav";
  std::atomic<bool> done{false};
  std::atomic<bool> writing{false};
  std::thread writer([&] {
    std::ofstream out(from, std::ios::binary | std::ios::app);
    while (!done) {
      out.write("x", 1).flush();
      writing = true;
    }
  });
  // Only start once the writer is under way, or a slow start lets the copy finish first.
  while (!writing) std::this_thread::yield();
  RealFs real;
  std::string error;
  // The error is kept as text so that control reaches the join below: destroying a thread that is
  // still joinable ends the whole process.
  try {
    morvel_core::transfer::transfer(real, from, to, true);
  } catch (const TransferError& e) {
    error = e.what();
  }
  done = true;
  writer.join();

  // Only the start of the message is compared, because the byte counts after it depend on how far
  // the writer got.
  EXPECT_EQ(error.rfind("the copy didn't match the original (", 0), 0u) << error;
  EXPECT_TRUE(fs::is_empty(dir / "library"));
}

// Real short writes: a file size limit makes the write stop part-way (EFBIG), as a full disk would.
TEST(RealFsCopy, WriteThatStopsPartWayFailsTheTransferAndLeavesNothing) {
  TempDir dir;
  const auto content = content_of(1024 * 1024);
  const auto from = dir.write("inbox/a.flac", content);
  fs::create_directories(dir / "library");
  const auto to = dir / "library/a.flac";
  RealFs real;

  std::string error;
  {
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default this signal ends the process when a write passes the limit. Ignored, it lets the
    // write fail with EFBIG, which the transfer can report.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard limit stays as it was, so an ordinary process may
    // raise the soft one again afterwards.
    struct rlimit small = old;
    small.rlim_cur = 100 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    try {
      morvel_core::transfer::transfer(real, from, to, true);
    } catch (const TransferError& e) {
      error = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
  }

  EXPECT_EQ(error, "copying to " + to.string() + ": File too large (os error 27)");
  EXPECT_TRUE(read_file(from) == content);
  EXPECT_TRUE(fs::is_empty(dir / "library"));
}

TEST(Hash, AgreesWithB3sumAcrossChunkAndBufferBoundaries) {
  if (run("command -v b3sum").empty()) GTEST_SKIP() << "b3sum is not installed";
  TempDir dir;
  // BLAKE3 works in chunks of 1024 bytes, so 1023, 1024 and 1025 fall just below, on and just
  // above one chunk; 65536 and 65537 do the same for a larger power of two.
  for (const std::size_t size : {0ul, 1ul, 1023ul, 1024ul, 1025ul, 65536ul, 65537ul, 1048576ul + 7, 5000000ul}) {
    SCOPED_TRACE(size);
    const auto from = dir.write("f" + std::to_string(size), content_of(size));
    Digest d;
    ASSERT_FALSE(morvel_core::transfer::hash(from, d));
    EXPECT_EQ(d.bytes, size);
    // With --no-names the program prints the digest and a newline, hence the newline added on the
    // left.
    EXPECT_EQ(d.hex() + "\n", run("b3sum --no-names '" + from.string() + "'"));

    // The digest taken while copying is the same one.
    Digest read;
    RealFs real;
    ASSERT_FALSE(real.copy(from, dir / ("c" + std::to_string(size)), read));
    EXPECT_EQ(read, d);
  }
  // f0 is the empty file written by the loop's first pass.
  Digest empty;
  ASSERT_FALSE(morvel_core::transfer::hash(dir / "f0", empty));
  EXPECT_EQ(empty.hex().substr(0, 8), "af1349b9");
}

TEST(Hash, MissingFileGivesTheSystemError) {
  TempDir dir;
  Digest d;
  const auto ec = morvel_core::transfer::hash(dir / "gone", d);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_EQ(morvel_core::transfer::system_error_text(ec), "No such file or directory (os error 2)");
}

}  // namespace transfer_fs_test
