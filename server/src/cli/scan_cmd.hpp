#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

namespace morvel {

// `morvel scan`: scans every configured folder (or only the one named) once and prints a line per
// folder with what was found.
void scan(const std::filesystem::path& config_dir, const std::filesystem::path& data_dir,
          const std::optional<std::string>& only_folder, std::ostream& out);

}  // namespace morvel
