// File steps shared by keep and undo.

#include <sys/stat.h>

#include "curation/file_steps.hpp"
#include "morvel_core/curation/destinations.hpp"

namespace morvel_core::curation {

bool exists_on_disk(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string put_in_place(transfer::Fs& fs, const std::filesystem::path& from, const std::filesystem::path& to,
                         bool copy) {
  const DestinationLock lock(to);
  try {
    if (auto error = set_aside_stale_temp(fs, to); !error.empty()) return error;
    transfer::transfer(fs, from, to, copy);
    return {};
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace morvel_core::curation
