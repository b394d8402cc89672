#pragma once
// The release covers a keep copies into the data folder's "art" folder as "{track id}.{extension}"
// (jpg, jpeg or png): a copy belongs to a kept track and goes when the track stops being one.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "morvel_core/db.hpp"

namespace morvel_core::art_copies {

// Whether a name in the "art" folder is a track's copy: "{track id}.{jpg|jpeg|png}", the id a
// lower-case UUID.
bool is_art_copy(std::string_view name);

// Removes the track's copy, whatever its extension (regular files only). A copy that can't be
// removed is logged; returns how many went.
std::size_t remove_art_copy(const std::filesystem::path& art_dir, std::string_view track_id);

// Removes every copy whose track is no longer a library track (undone, discarded, deleted, or
// gone from the database). Nothing else in the folder is touched. Throws db::DbError only when
// the database can't be read.
std::size_t remove_orphan_art(db::Connection& conn, const std::filesystem::path& art_dir);

}  // namespace morvel_core::art_copies
