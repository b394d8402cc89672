#pragma once
// Choosing the image file of a release folder that is most likely its front cover.

#include <filesystem>
#include <optional>

namespace morvel_core::covers {

// The best front-cover candidate among the JPEG and PNG files (100 bytes or more) of the folder,
// searched from its innermost lone sub-folder, three levels deep; scan folders and hidden entries
// are passed over. None when there is no candidate. Never fails.
std::optional<std::filesystem::path> find_cover_image(const std::filesystem::path& release_folder);

}  // namespace morvel_core::covers
