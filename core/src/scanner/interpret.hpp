#pragma once
// From the tags a file holds to the members of its ScannedFile: the Album and Comment tags read
// through the taxonomy.

#include <filesystem>
#include <string>
#include <string_view>

#include "morvel_core/db/track.hpp"
#include "morvel_core/tags.hpp"

namespace morvel_core::config {
struct Folder;
}

namespace morvel_core::taxonomy {
class Taxonomy;
}

namespace morvel_core::scanner::detail {

// What a listed file is before its tags are read: its path, stamp and format (the extension,
// lower-cased), its folder and role, and its batch (a library folder) or release folder (an Inbox),
// from its path relative to the folder.
db::ScannedFile listed_file(const config::Folder& folder, std::string_view batch_format, std::string path_text,
                            const std::filesystem::path& rel, const db::FileStamp& stamp, std::string_view extension);

// Fills the tag members of `file`. Album tags are interpreted only in a library folder with a
// taxonomy; labels are kept only for a library folder.
void apply_tags(db::ScannedFile& file, const tags::FileTags& tags, const taxonomy::Taxonomy* taxonomy,
                bool library);

// A file whose tags can't be read: state 'unreadable', with artist, title and track number
// guessed from its name.
void apply_unreadable(db::ScannedFile& file, const std::filesystem::path& path);

}  // namespace morvel_core::scanner::detail
