// The file step of an undo: the library copy goes (only while the original is still the same
// file), or the moved file goes back to its Inbox folder (only while it is the file the keep put
// there).

#include "curation/file_steps.hpp"
#include "morvel_core/curation/destinations.hpp"
#include "morvel_core/curation/undo.hpp"
#include "morvel_core/text.hpp"

namespace morvel_core::curation {
namespace {

std::optional<std::string> remove_copy(transfer::Fs& fs, const PlannedUndo& undo) {
  if (!exists_on_disk(undo.from)) return "the original is gone, so the copy is kept";
  // The copy is the only thing left of the keep once it is gone: it goes only while the original
  // holds exactly the same bytes.
  const DestinationLock lock(undo.to);
  transfer::Digest original;
  if (const auto ec = fs.hash(undo.from, original)) {
    return "can't read the original, so the copy is kept: " + transfer::system_error_text(ec);
  }
  transfer::Digest copy;
  if (const auto ec = fs.hash(undo.to, copy)) {
    return "can't read the copy: " + transfer::system_error_text(ec);
  }
  if (original != copy) return "the original differs from the copy, so the copy is kept";
  if (const auto ec = fs.remove_file(undo.to)) return transfer::system_error_text(ec);
  return std::nullopt;
}

std::optional<std::string> move_back(transfer::Fs& fs, const PlannedUndo& undo) {
  // Only the file the keep moved goes back: another one at its path (the batch folder's drive
  // mounted again, a folder put back) belongs to the Library and stays.
  if (undo.kept) {
    if (const auto there = kept_file_at(undo.to); there && *there != *undo.kept) {
      return "the file at " + text::path_text(undo.to) + " isn't the one that was kept, so it stays";
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(undo.from.parent_path(), ec);
  if (ec) return transfer::system_error_text(ec);
  auto error = put_in_place(fs, undo.to, undo.from, false);
  if (!error.empty()) return error;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> perform_undo(transfer::Fs& fs, const PlannedUndo& undo) {
  try {
    return undo.copy ? remove_copy(fs, undo) : move_back(fs, undo);
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace morvel_core::curation
