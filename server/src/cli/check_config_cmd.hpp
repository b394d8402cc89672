#pragma once
// The `check-config` command: validates config.toml and prints the folders it configures.

#include <filesystem>
#include <ostream>

namespace morvel {

// Throws the configuration error when config_dir/config.toml is missing or invalid.
void check_config(const std::filesystem::path& config_dir, std::ostream& out);

}  // namespace morvel
