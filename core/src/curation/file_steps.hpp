#pragma once
// File steps shared by keep, undo and disposal.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "morvel_core/curation/types.hpp"
#include "morvel_core/transfer.hpp"

namespace morvel_core::curation {

// Whether the path's metadata can be read (a dangling link counts).
bool exists_on_disk(const std::filesystem::path& path);

// The device and inode of the file at the path (a link is not followed); none when it can't be read.
std::optional<KeptFile> kept_file_at(const std::filesystem::path& path);

// Copies or moves like transfer::transfer, and a move happens whole or not at all: one that placed
// its copy but couldn't remove its source is taken back (see settle_kept_source) and fails.
// Returns "" on success, else the error text.
std::string transfer_whole(transfer::Fs& fs, const std::filesystem::path& from, const std::filesystem::path& to,
                           bool copy);

// After a move that left its source in place (`why` says why): the copy at `to` goes while the
// source still holds the same bytes, so that the file stays, once, where it was. Returns the text
// that reports the move as failed; "" when the source has gone meanwhile (the move is whole).
std::string settle_kept_source(transfer::Fs& fs, const std::filesystem::path& from, const std::filesystem::path& to,
                               std::string_view why);

// transfer_whole under the destination's lock, after setting aside a temporary file an
// interrupted run left there. Returns "" on success, else the error text.
std::string put_in_place(transfer::Fs& fs, const std::filesystem::path& from, const std::filesystem::path& to,
                         bool copy);

}  // namespace morvel_core::curation
