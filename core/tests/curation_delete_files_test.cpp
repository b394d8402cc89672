// Disposal of real files in each delete mode, and release folders moved into the delete folder.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "morvel_core/config.hpp"
#include "morvel_core/curation/deletes.hpp"
#include "support/other_device.hpp"
#include "support/temp_dir.hpp"

namespace curation_delete_files_test {

namespace fs = std::filesystem;
namespace curation = morvel_core::curation;
namespace config = morvel_core::config;
using morvel_test::read_file;
using morvel_test::TempDir;

// Disposes of real files below a temporary folder and checks where they end up. The Disposal
// fixture assembles a TOML text from folder() blocks, parses it, and hands the config to the
// curation calls with its own trash and file system objects. Inode numbers taken before a move and
// compared afterwards tell a rename from a copy. OtherDevice repeats moves with the delete folder
// on a second file system, where a plain rename cannot work, and skips its tests when there is
// none.
std::string folder(std::string_view name, std::string_view role, const fs::path& path) {
  return "[[folder]]\nname = " + config::toml_quote(name) + "\nrole = \"" + std::string(role) +
         "\"\npath = " + config::toml_quote(path.string()) + "\n";
}

// lstat makes a symbolic link report its own inode, not its target's. A failed lookup gives 0, so
// a missing destination does not match a number taken while the source was still there.
ino_t inode(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class Disposal : public ::testing::Test {
 protected:
  // Music/In (inbox), Music/Library (library), delete folder Music/TO_DELETE (or `delete_folder`).
  config::Config make(std::string_view transfer, std::string_view mode, const fs::path& delete_folder = {}) const {
    // An empty path stands for the default below Music; the tests with a second device pass their
    // own folder.
    const auto del = delete_folder.empty() ? root_ / "Music" / "TO_DELETE" : delete_folder;
    // The auth key has to come before the first [[folder]] header, since TOML would otherwise read
    // it as a key of that folder. Paths go through toml_quote so that special characters in a
    // temporary path can't break the text.
    const std::string text = "auth = { mode = \"none\" }\n" + folder("In", "inbox", in()) +
                             folder("Library", "library", lib()) + "[inbox]\ntransfer = \"" + std::string(transfer) +
                             "\"\n[delete]\nmode = \"" + std::string(mode) + "\"\nfolder = " +
                             config::toml_quote(del.string()) + "\n";
    return config::Config::parse(text, root_ / "config" / "config.toml", root_.path());
  }
  // Returns nullopt on success and the message otherwise. The delete settings are an argument of
  // their own next to the config, which lets Refusals pass a changed copy.
  curation::FileError dispose(const config::Config& c, const fs::path& p) {
    return curation::dispose(c, c.delete_, p, trash_, fs_);
  }
  fs::path in() const { return root_ / "Music" / "In"; }
  fs::path lib() const { return root_ / "Music" / "Library"; }
  fs::path to_delete() const { return root_ / "Music" / "TO_DELETE"; }

  // Declared before trash_, whose path is built from it; members are constructed in the order of
  // declaration.
  TempDir root_;
  // The trash lies inside the temporary folder, so the tests leave the user's real trash alone.
  morvel_core::trash::FreedesktopTrash trash_{root_ / "data" / "Trash", static_cast<unsigned>(::getuid())};
  morvel_core::transfer::RealFs fs_;
};

TEST_F(Disposal, FolderModeKeepsTheFilesPlaceBelowItsFolderUnderAFreeName) {
  const auto c = make("copy", "folder");
  const auto a = root_.write("Music/Library/20261019/Track.mp3", "one");
  EXPECT_EQ(dispose(c, a), std::nullopt);
  EXPECT_FALSE(fs::exists(a));
  // The path below the delete folder starts with the configured folder's name:
  // Music/Library/20261019/Track.mp3 becomes Library/20261019/Track.mp3.
  EXPECT_EQ(read_file(to_delete() / "Library/20261019/Track.mp3"), "one");
  const auto b = root_.write("Music/Library/20261019/Track.mp3", "two");
  EXPECT_EQ(dispose(c, b), std::nullopt);
  // The name is taken by the first file, so the number goes before the extension and neither file
  // is overwritten.
  EXPECT_EQ(read_file(to_delete() / "Library/20261019/Track (2).mp3"), "two");
  EXPECT_EQ(read_file(to_delete() / "Library/20261019/Track.mp3"), "one");
}

TEST_F(Disposal, EachModeDisposesOfALibraryFile) {
  for (const std::string mode : {"folder", "trash", "permanent"}) {
    const auto c = make("copy", mode);
    const auto a = root_.write("Music/Library/20261019/" + mode + ".mp3", mode);
    // Taken while the file still exists, because afterwards only the destination can be asked.
    const ino_t before = inode(a);
    EXPECT_EQ(dispose(c, a), std::nullopt) << mode;
    EXPECT_FALSE(fs::exists(a)) << mode;
    if (mode == "folder") {
      // The same inode at the destination shows that the file was renamed and its data not copied.
      EXPECT_EQ(inode(to_delete() / "Library/20261019/folder.mp3"), before);
    } else if (mode == "trash") {
      EXPECT_EQ(inode(root_ / "data/Trash/files/trash.mp3"), before);  // renamed, not copied
    }
  }
  EXPECT_FALSE(fs::exists(to_delete() / "Library/20261019/permanent.mp3"));
}

TEST_F(Disposal, CopyModeNeverTouchesAnInboxFileHoweverItIsNamed) {
  const auto a = root_.write("Music/In/Release/01.mp3", "inbox");
  fs::create_directories(lib());
  // Both links lead to the same Inbox file by a path that doesn't look like one. The refusal must
  // therefore follow links in the parent folders and not just compare the text of the path.
  fs::create_directory_symlink(in(), root_ / "alias");                    // outside every folder, into the Inbox
  fs::create_directory_symlink(in() / "Release", lib() / "linked");       // inside the Library, into the Inbox
  for (const std::string mode : {"folder", "trash", "permanent"}) {
    const auto c = make("copy", mode);
    for (const auto& p : {a, root_ / "alias/Release/01.mp3", lib() / "linked/01.mp3"})
      EXPECT_EQ(dispose(c, p), "inbox files are left alone (transfer = \"copy\")") << mode << " " << p;
  }
  EXPECT_EQ(read_file(a), "inbox");
  // A refused file must not even cause the delete folder to be created.
  EXPECT_FALSE(fs::exists(to_delete()));
  EXPECT_FALSE(fs::exists(root_ / "data/Trash/files/01.mp3"));

  // With "move" an Inbox file is disposed of like a library file.
  EXPECT_EQ(dispose(make("move", "folder"), a), std::nullopt);
  // The nine refusals above left the file in place, so the same one can now be moved.
  EXPECT_EQ(read_file(to_delete() / "In/Release/01.mp3"), "inbox");
}

TEST_F(Disposal, ASymbolicLinkIsDisposedOfItselfNeverItsTarget) {
  const auto inbox_file = root_.write("Music/In/Release/01.mp3", "inbox");
  const auto outside = root_.write("elsewhere/real.mp3", "real");
  for (const std::string mode : {"folder", "trash", "permanent"}) {
    const auto c = make("copy", mode);
    // One link points into the Inbox and one outside every configured folder. Both lie in the
    // Library, and that place decides: copy mode would refuse the Inbox file itself, but it lets a
    // link to it go.
    for (const auto& [name, target] : {std::pair{"to-inbox", inbox_file}, std::pair{"to-outside", outside}}) {
      const auto link = lib() / "20261019" / (mode + "-" + name + ".mp3");
      fs::create_directories(link.parent_path());
      fs::create_symlink(target, link);
      EXPECT_EQ(dispose(c, link), std::nullopt) << mode << " " << name;
      EXPECT_FALSE(fs::is_symlink(link)) << mode << " " << name;
    }
  }
  EXPECT_EQ(read_file(inbox_file), "inbox");
  EXPECT_EQ(read_file(outside), "real");
  // The link arrives as a link with its target text unchanged.
  EXPECT_EQ(fs::read_symlink(to_delete() / "Library/20261019/folder-to-outside.mp3"), outside);
  EXPECT_TRUE(fs::is_symlink(root_ / "data/Trash/files/trash-to-inbox.mp3"));
}

TEST_F(Disposal, Refusals) {
  const auto c = make("move", "folder");
  EXPECT_EQ(dispose(c, lib() / "gone.mp3"), "can't find the file: No such file or directory (os error 2)");
  // This path is missing and also outside every configured folder; the answer shows that the
  // lookup of the file comes before the folder check.
  EXPECT_EQ(dispose(c, root_ / "nowhere/gone.mp3"), "can't find the file: No such file or directory (os error 2)");
  const auto outside = root_.write("elsewhere/a.mp3", "x");
  EXPECT_EQ(dispose(c, outside), "the file isn't inside a configured folder");
  const auto a = root_.write("Music/Library/a.mp3", "a");
  // A copy without a folder, while c keeps its own: dispose must go by the settings it is handed.
  config::DeleteConfig unset = c.delete_;
  unset.folder.reset();
  EXPECT_EQ(curation::dispose(c, unset, a, trash_, fs_), "delete.folder isn't set");
  EXPECT_EQ(read_file(a), "a");
  // Deleting a file needs write permission on its folder, not on the file, so this is what makes
  // the permanent delete fail.
  fs::permissions(lib(), fs::perms::owner_write, fs::perm_options::remove);
  if (::access(lib().c_str(), W_OK) != 0) {  // not when running as a user that ignores permissions
    EXPECT_EQ(dispose(make("move", "permanent"), a), "Permission denied (os error 13)");
  }
  // Without write permission the entries of the folder could not be removed when the test is over.
  fs::permissions(lib(), fs::perms::owner_write, fs::perm_options::add);
}

TEST_F(Disposal, ReleaseFolderIsOneRealFolderInsideAnInbox) {
  const auto c = make("copy", "folder");
  fs::create_directories(in() / "Release");
  root_.write("Music/In/file.mp3", "x");
  fs::create_directory_symlink(in() / "Release", in() / "Link");
  const auto ok = curation::release_folder(c, "In", "Release");
  EXPECT_TRUE(ok.ok()) << ok.error;
  EXPECT_EQ(ok.path, in() / "Release");
  // The explicit length 8 keeps the NUL byte inside the name; built from the literal alone, the
  // string would end after "Rel".
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "/abs", std::string("Rel\0ease", 8)})
    EXPECT_EQ(curation::release_folder(c, "In", bad).error, "only a release folder inside the inbox can be deleted")
        << bad;
  // The Library is configured but has another role, and it gets the same answer as a name that
  // doesn't exist.
  EXPECT_EQ(curation::release_folder(c, "Library", "Release").error, "no inbox folder is named \"Library\"");
  EXPECT_EQ(curation::release_folder(c, "Nope", "Release").error, "no inbox folder is named \"Nope\"");
  EXPECT_EQ(curation::release_folder(c, "In", "Gone").error,
            "can't find the folder \"Gone\": No such file or directory (os error 2)");
  // The link leads to a real folder in the same Inbox and is still refused, since the entry itself
  // has to be a folder.
  EXPECT_EQ(curation::release_folder(c, "In", "Link").error, "\"Link\" isn't a folder");
  EXPECT_EQ(curation::release_folder(c, "In", "file.mp3").error, "\"file.mp3\" isn't a folder");
}

TEST_F(Disposal, ReleaseFolderMovesByOneRenameNeverOntoAnExistingFolder) {
  const auto c = make("copy", "folder");
  root_.write("Music/In/Release/CD1/01.mp3", "1");
  const ino_t before = inode(in() / "Release");
  root_.write("Music/TO_DELETE/In/Release/old.mp3", "old");  // a folder of that name is already there
  EXPECT_EQ(curation::move_folder_to_delete(c, in() / "Release"), std::nullopt);
  EXPECT_FALSE(fs::exists(in() / "Release"));
  // The number is added to the release folder as a whole, so its files are not mixed with the old
  // ones. The unchanged inode shows that the folder itself was renamed.
  EXPECT_EQ(inode(to_delete() / "In/Release (2)"), before);
  EXPECT_EQ(read_file(to_delete() / "In/Release (2)/CD1/01.mp3"), "1");
  EXPECT_EQ(read_file(to_delete() / "In/Release/old.mp3"), "old");
}

TEST_F(Disposal, AWholeReleaseGoesAsOneFolderWhereverTheModeSendsIt) {
  for (const std::string transfer : {"copy", "move"}) {
    for (const std::string mode : {"folder", "trash", "permanent"}) {
      SCOPED_TRACE(transfer + " " + mode);
      const auto c = make(transfer, mode);
      // A name of its own for each of the six rounds, so that no earlier round takes the name and
      // causes a "(2)".
      const std::string name = "Rel " + transfer + " " + mode;
      root_.write("Music/In/" + name + "/01.mp3", "1");
      root_.write("Music/In/" + name + "/CD2/02.mp3", "2");
      root_.write("Music/In/" + name + "/cover.jpg", "cover");
      const ino_t before = inode(in() / name);
      // Copy mode refuses a single Inbox file, but a whole release folder is accepted with either
      // transfer setting.
      EXPECT_EQ(curation::dispose_release_folder(c, in() / name, trash_, fs_), std::nullopt);
      EXPECT_FALSE(fs::exists(in() / name));
      // Permanent mode has no destination; the empty path ends the round once the source is known
      // to be gone.
      const fs::path gone_to = mode == "folder"  ? to_delete() / "In" / name
                               : mode == "trash" ? root_ / "data/Trash/files" / name
                                                 : fs::path();
      if (gone_to.empty()) continue;
      EXPECT_EQ(inode(gone_to), before);
      EXPECT_EQ(read_file(gone_to / "01.mp3"), "1");
      EXPECT_EQ(read_file(gone_to / "CD2/02.mp3"), "2");
      EXPECT_EQ(read_file(gone_to / "cover.jpg"), "cover");
    }
  }
  // Neither trash nor permanent mode may leave a folder of that name in the delete folder.
  EXPECT_FALSE(fs::exists(to_delete() / "In/Rel copy trash"));
  EXPECT_FALSE(fs::exists(to_delete() / "In/Rel move permanent"));
}

TEST_F(Disposal, ReleaseFolderIsCheckedAgainWhenItMoves) {
  const auto c = make("copy", "folder");
  root_.write("Music/In/Other/01.mp3", "other");
  // The result is only a path, so what lies there can change before the move; the next steps do
  // just that.
  const auto resolved = curation::release_folder(c, "In", "Other");
  ASSERT_TRUE(resolved.ok());
  // Replaced by a link after the discard was requested: the link's target must not move.
  fs::rename(in() / "Other", in() / "Real");
  fs::create_directory_symlink(in() / "Real", in() / "Other");
  // The move looks at the entry again and does not rely on the earlier result.
  EXPECT_EQ(curation::move_folder_to_delete(c, resolved.path), "\"Other\" isn't a folder");
  EXPECT_EQ(read_file(in() / "Real/01.mp3"), "other");

  root_.write("Music/In/A/B/01.mp3", "b");
  // Only a direct child of an inbox folder counts: A/B is one level too deep, and the Library
  // folder below has the wrong parent.
  EXPECT_EQ(curation::move_folder_to_delete(c, in() / "A/B"), "the folder isn't directly inside an inbox folder");
  root_.write("Music/Library/20261019/01.mp3", "l");
  EXPECT_EQ(curation::move_folder_to_delete(c, lib() / "20261019"), "the folder isn't directly inside an inbox folder");
  EXPECT_EQ(curation::move_folder_to_delete(c, in() / "Gone"),
            "can't find the folder: No such file or directory (os error 2)");
  // None of the four refusals got as far as creating the delete folder.
  EXPECT_FALSE(fs::exists(to_delete()));
}

// A second file system: a folder in /dev/shm when that is not the disk the temporary folder is on.
class OtherDevice : public Disposal {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies can count on shm_ being set.
    if (other_.path().empty()) GTEST_SKIP() << other_.why();
    shm_ = other_.path();
  }
  // Gets the path of root_, which the base class has already constructed, to find a folder on a
  // different device.
  morvel_test::OtherDeviceDir other_{root_.path()};
  fs::path shm_;
};

TEST_F(OtherDevice, FilesAndLinksCrossToADeleteFolderOnAnotherDevice) {
  const auto c = make("copy", "folder", shm_ / "TO_DELETE");
  const auto a = root_.write("Music/Library/20261019/a.mp3", "aaa");
  const auto target = root_.write("elsewhere/real.mp3", "real");
  fs::create_symlink(target, lib() / "20261019/link.mp3");
  EXPECT_EQ(dispose(c, a), std::nullopt);
  EXPECT_EQ(dispose(c, lib() / "20261019/link.mp3"), std::nullopt);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::is_symlink(lib() / "20261019/link.mp3"));
  EXPECT_EQ(read_file(shm_ / "TO_DELETE/Library/20261019/a.mp3"), "aaa");
  // A link can't be renamed across devices either; what arrives is a link with the same target
  // text, not a copy of the file behind it.
  EXPECT_EQ(fs::read_symlink(shm_ / "TO_DELETE/Library/20261019/link.mp3"), target);
  EXPECT_EQ(read_file(target), "real");
}

TEST_F(OtherDevice, ReleaseFolderCrossesFileByFileAndItsFoldersGo) {
  const auto c = make("copy", "folder", shm_ / "TO_DELETE");
  root_.write("Music/In/Release/01.mp3", "1");
  root_.write("Music/In/Release/CD2/02.mp3", "2");
  // These folders hold no files, yet they have to be removed too, or Release could not disappear.
  fs::create_directories(in() / "Release/empty/deeper");
  EXPECT_EQ(curation::move_folder_to_delete(c, in() / "Release"), std::nullopt);
  EXPECT_FALSE(fs::exists(in() / "Release"));
  EXPECT_EQ(read_file(shm_ / "TO_DELETE/In/Release/01.mp3"), "1");
  EXPECT_EQ(read_file(shm_ / "TO_DELETE/In/Release/CD2/02.mp3"), "2");

  // An entry that is not a regular file is not moved: its folder stays, and so does the link.
  root_.write("Music/In/Linked/01.mp3", "1");
  fs::create_symlink("/nowhere", in() / "Linked/link");
  // The failure is reported but not rolled back: 01.mp3 has already reached the delete folder,
  // while the link stays behind in Linked.
  EXPECT_EQ(curation::move_folder_to_delete(c, in() / "Linked"), "Not a directory (os error 20)");
  EXPECT_TRUE(fs::is_symlink(in() / "Linked/link"));
  EXPECT_EQ(read_file(shm_ / "TO_DELETE/In/Linked/01.mp3"), "1");
}

}  // namespace curation_delete_files_test
