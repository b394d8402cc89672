#pragma once
// The `init` command: writes the starter config.toml with the user's folder paths.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace morvel {

struct InitOptions {
  std::filesystem::path library;
  std::optional<std::filesystem::path> inbox;
  std::vector<std::string> logins;
  bool force = false;
};

// Writes config_dir/config.toml from the starter text and prints where it went. Without `force` an
// existing file is never replaced (the file is created exclusively). Throws on failure.
void init(const std::filesystem::path& config_dir, const InitOptions& opts, std::ostream& out);

}  // namespace morvel
