#pragma once
// File steps shared by keep and undo.

#include <filesystem>
#include <string>

#include "morvel_core/transfer.hpp"

namespace morvel_core::curation {

// Whether the path's metadata can be read (a dangling link counts).
bool exists_on_disk(const std::filesystem::path& path);

// Transfers `from` to `to` under the destination's lock, after setting aside a temporary file an
// interrupted run left there. Returns "" on success, else the error text.
std::string put_in_place(transfer::Fs& fs, const std::filesystem::path& from, const std::filesystem::path& to,
                         bool copy);

}  // namespace morvel_core::curation
