// File steps shared by keep, undo and disposal.

#include <sys/stat.h>

#include <fmt/format.h>

#include "curation/file_steps.hpp"
#include "morvel_core/curation/destinations.hpp"
#include "morvel_core/text.hpp"

namespace morvel_core::curation {

// Places files by copy or move and reports failures as text, with an empty string for success.
// put_in_place locks the destination, sets aside a stale temporary file and calls transfer_whole,
// which passes a move that kept its source on to settle_kept_source to take the copy back.
bool exists_on_disk(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Both numbers come from one lstat call, so they describe the same file.
std::optional<KeptFile> kept_file_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return KeptFile{static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino)};
}

std::string transfer_whole(transfer::Fs& fs, const std::filesystem::path& from, const std::filesystem::path& to,
                           bool copy) {
  transfer::Transferred done;
  try {
    done = transfer::transfer(fs, from, to, copy);
  } catch (const transfer::TransferError& e) {
    return e.what();
  }
  if (done.outcome != transfer::Outcome::source_kept) return {};
  return settle_kept_source(fs, from, to, done.why_kept);
}

std::string settle_kept_source(transfer::Fs& fs, const std::filesystem::path& from, const std::filesystem::path& to,
                               std::string_view why) {
  const auto source = text::path_text(from);
  // With the source gone, the copy at `to` may be the only one left and must not be removed.
  if (!exists_on_disk(from)) return {};
  transfer::Digest original;
  transfer::Digest copy;
  // A failed hash counts as a mismatch: the copy is deleted only once both files were read and
  // their digests agree.
  if (fs.hash(from, original) || fs.hash(to, copy) || original != copy) {
    // Two different files now: neither is only a copy of the other, so both stay.
    return fmt::format("couldn't remove {} ({}); it no longer matches its copy, so both stay: the copy is at {}",
                       source, why, text::path_text(to));
  }
  if (const auto ec = fs.remove_file(to)) {
    return fmt::format("couldn't remove {} ({}) nor take back its copy at {} ({})", source, why, text::path_text(to),
                       transfer::system_error_text(ec));
  }
  fs.sync_dir(to.parent_path());  // not flushed: a crash may bring the copy back, never lose the file
  // Taking the copy back still returns a text, because the move the caller asked for did not
  // happen.
  return fmt::format("couldn't remove {} ({}), so it stays where it was", source, why);
}

std::string put_in_place(transfer::Fs& fs, const std::filesystem::path& from, const std::filesystem::path& to,
                         bool copy) {
  // The lock comes before the stale file is set aside and is held until the transfer ends, so that
  // another holder of the same lock can't have its temporary file taken away midway.
  const DestinationLock lock(to);
  try {
    if (auto error = set_aside_stale_temp(fs, to); !error.empty()) return error;
    return transfer_whole(fs, from, to, copy);
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace morvel_core::curation
