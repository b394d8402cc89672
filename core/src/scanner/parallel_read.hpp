#pragma once
// Reading the tags of many files at once on a few threads of our own; the results come back in
// the order of the paths.

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "morvel_core/tags.hpp"

namespace morvel_core::scanner::detail {

// The tags of a file, or the text of its read error.
using TagResult = std::variant<tags::FileTags, std::string>;

std::vector<TagResult> read_all(const std::vector<std::filesystem::path>& paths);

}  // namespace morvel_core::scanner::detail
