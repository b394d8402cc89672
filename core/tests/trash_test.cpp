// The freedesktop.org Trash: records reserved before the one rename, free names, links trashed
// themselves, and a volume's own trash for files on another device.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "morvel_core/trash.hpp"
#include "support/other_device.hpp"
#include "support/temp_dir.hpp"

namespace trash_test {

namespace fs = std::filesystem;
using morvel_core::trash::FreedesktopTrash;
using morvel_core::trash::TrashError;
using morvel_test::read_file;
using morvel_test::TempDir;

// lstat describes a symbolic link itself, not its target. A failed lookup gives 0, so two missing
// paths would compare equal.
ino_t inode(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

unsigned uid() { return static_cast<unsigned>(::getuid()); }

// The path is given with a ".." in it, while the record must hold the plain absolute path. An
// unchanged inode number shows that the file was renamed rather than copied.
TEST(Trash, HomeTrashRecordsWhereTheFileCameFromAndRenamesIt) {
  TempDir d;
  FreedesktopTrash trash(d / "data/Trash", uid());
  const auto a = d.write("music/A b%ü.mp3", "a");
  const ino_t before = inode(a);
  const auto put = trash.put(d / "music/../music/A b%ü.mp3");
  EXPECT_EQ(put, d / "data/Trash/files/A b%ü.mp3");
  EXPECT_EQ(inode(put), before);
  EXPECT_FALSE(fs::exists(a));
  const auto info = read_file(d / "data/Trash/info/A b%ü.mp3.trashinfo");
  // "." matches no line break in this grammar, so the captured path is a single line, and
  // regex_match lets nothing stand before or after the three lines.
  const std::regex shape("\\[Trash Info\\]\nPath=(.*)\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(info, m, shape)) << info;
  EXPECT_EQ(m[1].str(), morvel_core::trash::encode_trash_path((d / "music/A b%ü.mp3").string()));
  // Each byte of the two-byte UTF-8 letter is escaped on its own, and the percent sign becomes
  // %25; the slashes and ~_-. stay as they are.
  EXPECT_EQ(morvel_core::trash::encode_trash_path("/a b/\xc3\xbc%~_-.x"), "/a%20b/%C3%BC%25~_-.x");
  // The mask keeps the set-id and sticky bits too, so each directory must have exactly mode 0700.
  for (const auto& sub : {"data/Trash", "data/Trash/files", "data/Trash/info"})
    EXPECT_EQ(fs::status(d / sub).permissions() & fs::perms::all, fs::perms::owner_all) << sub;
}

TEST(Trash, TakenNamesAreNeverReplaced) {
  TempDir d;
  FreedesktopTrash trash(d / "Trash", uid());
  // Another program's record without its file, and a file without its record, hold two names.
  d.write("Trash/info/Track.mp3.trashinfo", "theirs");
  d.write("Trash/files/Track (2).mp3", "orphan");
  const auto a = d.write("music/Track.mp3", "mine");
  // "Track.mp3" fails on its record and "Track (2).mp3" on its file, so 3 is the first number with
  // both places free.
  EXPECT_EQ(trash.put(a), d / "Trash/files/Track (3).mp3");
  EXPECT_EQ(read_file(d / "Trash/info/Track.mp3.trashinfo"), "theirs");
  EXPECT_EQ(read_file(d / "Trash/files/Track (2).mp3"), "orphan");
  EXPECT_FALSE(fs::exists(d / "Trash/info/Track (2).mp3.trashinfo"));  // the reservation was taken back
  EXPECT_TRUE(fs::exists(d / "Trash/info/Track (3).mp3.trashinfo"));

  // A name too long for its record is shortened, keeping its extension.
  const auto long_name = d.write("music/" + std::string(250, 'x') + ".flac", "long");
  // The name is 250 + 5 = 255 bytes, which fits a directory entry by itself, but ".trashinfo" adds
  // 10 more. At most 245 bytes can therefore be kept.
  const auto put = trash.put(long_name);
  EXPECT_EQ(put.extension(), ".flac");
  EXPECT_LE(put.filename().string().size() + std::string(".trashinfo").size(), 255u);
  EXPECT_EQ(read_file(put), "long");
}

TEST(Trash, LinkIsTrashedItselfAndFailuresLeaveNothingBehind) {
  TempDir d;
  FreedesktopTrash trash(d / "Trash", uid());
  const auto target = d.write("target.mp3", "t");
  fs::create_directories(d / "music");
  fs::create_symlink(target, d / "music/link.mp3");
  const auto put = trash.put(d / "music/link.mp3");
  EXPECT_TRUE(fs::is_symlink(put));
  // Had the link been followed, the target would have been moved and this read would not find it.
  EXPECT_EQ(read_file(target), "t");

  try {
    trash.put(d / "music/gone.mp3");
    // Reached only when put() didn't throw; it marks the test as failed, since a missing exception
    // would otherwise go unnoticed.
    ADD_FAILURE();
  } catch (const TrashError& e) {
    EXPECT_EQ(std::string(e.what()),
              "can't find " + (d / "music/gone.mp3").string() + ": No such file or directory (os error 2)");
  }
  EXPECT_FALSE(fs::exists(d / "Trash/info/gone.mp3.trashinfo"));
  // None of these paths ends in the name of an entry that could be renamed: the root, an empty
  // path and one ending in "..".
  for (const auto& bad : {fs::path("/"), fs::path(""), d / "music/.."}) {
    try {
      trash.put(bad);
      ADD_FAILURE() << bad;
    } catch (const TrashError& e) {
      EXPECT_EQ(std::string(e.what()), "can't move " + bad.string() + " to the trash: Invalid argument (os error 22)");
    }
  }
}

TEST(Trash, FileOnAnotherDeviceGoesToItsVolumesTrashByRename) {
  TempDir d;
  const morvel_test::OtherDeviceDir other(d.path());
  if (other.path().empty()) GTEST_SKIP() << other.why();
  const fs::path& shm = other.path();
  std::error_code ec;
  const auto volume_trash = fs::path("/dev/shm") / (".Trash-" + std::to_string(uid()));
  // Noted before the first put(), which may create the directory, so that the clean-up can tell
  // whether it was there already.
  const bool had_trash = fs::exists(volume_trash);

  FreedesktopTrash trash(d / "Trash", uid());
  const auto file = shm / "a.mp3";
  { std::ofstream(file) << "a"; }
  const ino_t before = inode(file);
  const auto put = trash.put(file);
  // Only the directory is compared: this trash is shared with whatever else uses the volume, so
  // "a.mp3" may be taken and the file numbered. The record's name is therefore derived from the
  // returned path.
  EXPECT_EQ(put.parent_path(), volume_trash / "files");
  EXPECT_EQ(inode(put), before);
  const auto info = read_file(volume_trash / "info" / (put.filename().string() + ".trashinfo"));
  // In a volume's trash the path is recorded relative to the top of the volume, here /dev/shm,
  // without a leading slash.
  EXPECT_NE(info.find("\nPath=" + shm.filename().string() + "/a.mp3\n"), std::string::npos) << info;
  EXPECT_FALSE(fs::exists(d / "Trash/files"));

  // And a file on the disk still goes to the home trash.
  EXPECT_EQ(trash.put(d.write("b.mp3", "b")), d / "Trash/files/b.mp3");

  // The error_code overloads keep a failed clean-up from throwing. The file and its record go
  // first, then the two subdirectories, then their parent, as remove() refuses a directory that
  // still has entries.
  fs::remove(put, ec);
  fs::remove(volume_trash / "info" / (put.filename().string() + ".trashinfo"), ec);
  if (!had_trash) {  // only what is empty: another test may be using the same trash
    fs::remove(volume_trash / "files", ec);
    fs::remove(volume_trash / "info", ec);
    fs::remove(volume_trash, ec);
  }
}

}  // namespace trash_test
