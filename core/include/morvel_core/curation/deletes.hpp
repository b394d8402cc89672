#pragma once
// Deletes and discards: tracks are first only marked pending deletion, and their files are
// disposed of (moved to the delete folder, to the Trash, or removed) once the undo window has
// passed. File steps return their failure as a lower-case sentence; database steps throw
// db::DbError and leave nothing changed when they are transactional.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvel_core/config.hpp"
#include "morvel_core/curation/owed.hpp"
#include "morvel_core/db/sqlite.hpp"
#include "morvel_core/transfer.hpp"
#include "morvel_core/trash.hpp"

namespace morvel_core::curation {

// The failure of a file step: none on success, else the text shown to the user.
using FileError = std::optional<std::string>;

// A release folder resolved for a later move: its path, or the reason it can't be moved.
struct ReleaseFolder {
  std::filesystem::path path;
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

// In one transaction, marks 'pending_delete' each listed track that is 'ok' or 'unreadable';
// others (no row, missing, already pending) are passed over. Returns (id, path) of the marked
// tracks in the order given.
std::vector<std::pair<std::string, std::string>> mark_pending_delete(db::Connection& conn,
                                                                     const std::vector<std::string>& ids);
// The same, noting the request (its token, deadline and destination, and the marked tracks) as
// owed work in the same transaction (`request.tracks` is filled in here).
std::vector<std::pair<std::string, std::string>> mark_pending_delete(db::Connection& conn,
                                                                     const std::vector<std::string>& ids,
                                                                     DeleteRequest request, std::int64_t now);
// Sets the listed pending tracks back to 'ok'; returns how many rows changed. With a token, the
// noted request goes in the same transaction.
std::int64_t undo_pending_delete(db::Connection& conn, const std::vector<std::string>& ids,
                                 std::optional<std::string_view> undo_token = std::nullopt);
bool still_pending(db::Connection& conn, std::string_view id);
// Every pending track back to 'ok'.
std::int64_t restore_pending_deletes(db::Connection& conn);

// Disposes of one file by delete.mode. A symbolic link is disposed of itself, never its target.
// With inbox.transfer "copy", a file that lies in an Inbox folder (by the path given or by its
// resolved location) is refused and left alone.
FileError dispose(const config::Config& config, const config::DeleteConfig& del, const std::filesystem::path& path);
// The same with the Trash and the file operations given (tests substitute them).
FileError dispose(const config::Config& config, const config::DeleteConfig& del, const std::filesystem::path& path,
                  trash::Trash& trash, transfer::Fs& fs);

// The release folder `release` directly inside the Inbox folder named `inbox`: a real folder, not
// a link.
ReleaseFolder release_folder(const config::Config& config, std::string_view inbox, std::string_view release);

// Moves a release folder (directly inside an Inbox folder, a real folder, not a link: checked
// again here) into "{delete folder}/{Inbox folder name}/", under a free name. One rename within a
// file system (never onto an existing folder), else file by file through verified transfers.
FileError move_folder_to_delete(const config::Config& config, const std::filesystem::path& folder);
FileError move_folder_to_delete(const config::Config& config, const std::filesystem::path& folder, transfer::Fs& fs);

// Disposes of a whole release folder (checked again like move_folder_to_delete) by delete.mode, as
// one folder with everything in it: into the delete folder as move_folder_to_delete does, into the
// Trash, or removed.
FileError dispose_release_folder(const config::Config& config, const std::filesystem::path& folder);
FileError dispose_release_folder(const config::Config& config, const std::filesystem::path& folder,
                                 trash::Trash& trash, transfer::Fs& fs);

// After a disposal or a copy-mode discard: an Inbox track's path is remembered as discarded and
// the row goes back to 'ok' (hidden from the Inbox).
void hide_discarded(db::Connection& conn, std::string_view id, std::int64_t now);
// After a disposal: the row goes; a library track's Inbox source is remembered as discarded.
void forget_track(db::Connection& conn, std::string_view id, std::int64_t now);
// After a release folder was moved: its Inbox rows, its skip record and its discarded paths go.
void forget_release(db::Connection& conn, std::string_view folder, std::string_view release_dir,
                    const std::filesystem::path& release_path);

}  // namespace morvel_core::curation
