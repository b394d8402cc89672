#pragma once
// One process at a time on a data folder: an exclusive lock (flock) on "morvel.lock" in it. The
// server takes it before it opens the database and before any start-up repair, and holds it until
// it ends; the commands that write the database take it too. The holder writes its process id and
// command into the file, so that a refused process can say who holds it.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "morvel_core/file_calls.hpp"

namespace morvel_core::data_lock {

// The lock file's name inside the data folder.
inline constexpr std::string_view file_name = "morvel.lock";

// Another process holds the data folder's lock. what(): "another morvel process (serve, process
// id 1234) is using the data folder {dir}; ..." (the parenthesis only where the holder is known).
class Busy : public std::runtime_error {
 public:
  Busy(const std::filesystem::path& dir, std::optional<pid_t> holder, const std::string& command);
  std::optional<pid_t> holder() const { return holder_; }

 private:
  std::optional<pid_t> holder_;
};

// The lock, held while the object lives (and released by the system when the process ends, however
// it ends). Never inherited by child processes.
class DataFolderLock {
 public:
  // Creates the folder when it is missing and takes the lock at once, never waiting: throws Busy
  // when another process holds it, std::system_error when the lock file can't be opened or locked.
  DataFolderLock(const std::filesystem::path& data_dir, std::string_view command);
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;

 private:
  file_calls::UniqueFd fd_;  // the lock goes with it
};

}  // namespace morvel_core::data_lock
