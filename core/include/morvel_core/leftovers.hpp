#pragma once
// The temporary files this system's own writes leave behind when a kill cuts them off, and their
// removal at start-up, while the data folder's lock is held: by their exact names only, so that a
// file that merely resembles one stays.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "morvel_core/db.hpp"

namespace morvel_core::leftovers {

// Whether a name in the data folder's "art" folder is a release picture's temporary copy:
// ".{track id}.{extension}.morvel-tmp", the track id a lower-case UUID.
bool is_art_temporary(std::string_view name);

// Removes, where it is a regular file:
// - "taxonomy.toml.morvel-tmp" in the configuration folder (under the taxonomy file's write lock);
// - the release pictures' temporary copies in "{data_dir}/art";
// - the hidden tagged copy (".{name}.morvel-tmp") beside each track whose tag write was noted and
//   never recorded.
// Nothing in the music folders is walked; the copies of keeps and undos cut off by a kill are removed
// by curation::recover_transfers. Returns how many files went; a file that can't be removed is
// logged, never thrown. Throws db::DbError only when the database can't be read.
std::size_t remove_leftovers(db::Connection& conn, const std::filesystem::path& config_dir,
                             const std::filesystem::path& data_dir);

}  // namespace morvel_core::leftovers
