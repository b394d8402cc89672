#pragma once
// From the tags a file holds to the members of its ScannedFile: the Album and Comment tags read
// through the taxonomy.

#include <filesystem>

#include "morvel_core/db/track.hpp"
#include "morvel_core/tags.hpp"

namespace morvel_core::taxonomy {
class Taxonomy;
}

namespace morvel_core::scanner::detail {

// Fills the tag members of `file`. Album tags are interpreted only in a library folder with a
// taxonomy; labels are kept only for a library folder.
void apply_tags(db::ScannedFile& file, const tags::FileTags& tags, const taxonomy::Taxonomy* taxonomy,
                bool library);

// A file whose tags can't be read: state 'unreadable', with artist, title and track number
// guessed from its name.
void apply_unreadable(db::ScannedFile& file, const std::filesystem::path& path);

}  // namespace morvel_core::scanner::detail
