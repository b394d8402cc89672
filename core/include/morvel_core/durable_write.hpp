#pragma once
// Writing files so that a crash or a failure never leaves a half-written file in place: a new text goes
// to a temporary file beside the target, which is flushed to disk and renamed onto the target in one
// step, and the folder is flushed after it. Files that must never replace an existing one are created
// exclusively instead.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "morvel_core/file_calls.hpp"

namespace morvel_core::durable_write {

// Which step of a write failed.
enum class Step {
  Folder,     // creating the parent folders
  Temporary,  // creating, writing or flushing the temporary file (or an exclusively created file)
  Rename,     // renaming the temporary file onto the target
  Sync,       // flushing the folder after the rename (the target already holds the new text)
};

// A failed write: what() names the step and the file, code() is the system's error.
class WriteError : public std::system_error {
 public:
  WriteError(Step step, std::filesystem::path file, std::error_code code, const std::string& what);
  Step step() const noexcept { return step_; }
  // The file the failing step worked on (the temporary file for Step::Temporary).
  const std::filesystem::path& file() const noexcept { return file_; }

 private:
  Step step_;
  std::filesystem::path file_;
};

// The temporary sibling of a TOML file: its extension replaced by "toml.morvel-tmp".
std::filesystem::path temporary_sibling(const std::filesystem::path& path);
// The temporary sibling with another extension ("xml.morvel-tmp"); a path without an extension
// gets a dot and the extension appended.
std::filesystem::path temporary_sibling(const std::filesystem::path& path, std::string_view extension);

// Creates the parent folders of `path` (nothing when it has none). Throws WriteError (Step::Folder).
void create_parent(const std::filesystem::path& path);

// Writes `text` to a new temporary sibling of the file `path` names (a symbolic link is followed: its
// target is edited, the link stays), flushes it, renames it onto that file and flushes the folder.
// The new file keeps the mode, owner and group of the one it replaces. Creates no folder. The caller
// holds a lock that keeps other writers of `path` out (a FileLock): a temporary file left by an
// interrupted write is removed. Throws WriteError; before the rename the file is left as it was and
// a failed write removes its temporary file (a failed rename leaves it, complete, in place).
void replace(const std::filesystem::path& path, std::string_view text);

// The file a path finally names: symbolic links followed (a relative target from its link's
// folder), the target of a dangling link included. Throws WriteError (Step::Temporary) for a loop.
std::filesystem::path final_target(const std::filesystem::path& path);

// An exclusive lock (flock) on "{path}.morvel-lock", created when absent, held while the object
// lives: writers of `path` in other processes, and in this one, wait for it. Creates no folder.
// Throws std::system_error.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& path);
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  file_calls::UniqueFd fd_;  // the lock goes with it
};

// Like replace, for writers of one file that may run at the same time, in this process or in
// another: each holds an exclusive lock on the temporary file from before it truncates it until
// after the rename, so they take turns and none renames a file that another is still writing.
// Any failure before the rename, and a failed rename, removes the temporary file (never one that
// another writer holds); `path` is then left as it was. A symbolic link at the temporary path is
// refused, never followed.
void replace_in_turn(const std::filesystem::path& path, const std::filesystem::path& temporary, std::string_view text);

// Whether the file at `path` holds exactly `text`: false when it differs or can't be read. Only a
// regular file of the same size is read, a piece at a time.
bool holds(const std::filesystem::path& path, std::string_view text);

// Creates `path` with `text` only when nothing exists there (O_EXCL, so a file made at the same moment
// by someone else is never overwritten), flushed to disk. Returns false, writing nothing, when the path
// already exists. A failure after the file was created removes it again. Throws WriteError
// (Step::Temporary or Step::Sync).
bool create_new(const std::filesystem::path& path, std::string_view text);

// The whole file, or nothing when it does not exist. Throws std::system_error for any other failure.
std::optional<std::string> read_if_exists(const std::filesystem::path& path);

}  // namespace morvel_core::durable_write
