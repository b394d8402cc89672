#pragma once
// The platform's Trash, behind a small interface. On Linux it is the freedesktop.org Trash: the
// home trash ($XDG_DATA_HOME/Trash) for files on the home trash's device, and the per-volume trash
// ("$topdir/.Trash/$uid" when an administrator made a sticky .Trash, else "$topdir/.Trash-$uid")
// for files on other devices. A file goes to the Trash by one rename only, never by a copy: a
// file that cannot be renamed into a trash stays where it is and the call fails.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace morvel_core::trash {

// A failure to put something in the Trash; what() is a lower-case sentence naming the path.
class TrashError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Trash {
 public:
  virtual ~Trash() = default;
  // Moves the entry at `path` (a file, or a symbolic link itself: the link is never followed)
  // into the Trash and returns where it now lies. Throws TrashError.
  virtual std::filesystem::path put(const std::filesystem::path& path) = 0;
};

// The freedesktop.org Trash with its home trash at `home_trash` (holding "files" and "info").
class FreedesktopTrash final : public Trash {
 public:
  FreedesktopTrash(std::filesystem::path home_trash, unsigned uid);
  std::filesystem::path put(const std::filesystem::path& path) override;

  const std::filesystem::path& home_trash() const { return home_trash_; }

 private:
  std::filesystem::path home_trash_;
  unsigned uid_;
};

// The home trash of the current user: $XDG_DATA_HOME/Trash when that variable holds an absolute
// path, else ~/.local/share/Trash.
std::filesystem::path home_trash_dir();

// The Trash of this platform for the current user, read from the environment at each call.
std::unique_ptr<Trash> platform_trash();

// Whether a folder called `name` is a volume's trash, whoever made it: the freedesktop.org ".Trash"
// and ".Trash-{uid}" and the macOS ".Trashes" and ".Trash". Scans never enter one.
bool is_trash_folder_name(std::string_view name);

// "%"-encodes a path for the Path key of a .trashinfo file (every byte except ASCII letters,
// digits, "-", "_", ".", "~" and "/").
std::string encode_trash_path(std::string_view path);

}  // namespace morvel_core::trash
