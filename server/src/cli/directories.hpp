#pragma once

#include <filesystem>
#include <optional>

namespace morvel {

struct Directories {
  std::filesystem::path config;
  std::filesystem::path data;
};

// The configuration and data directories of a run: the ones given on the command line unchanged,
// otherwise the defaults, each settled against the directory of the older default name.
Directories settle_directories(const std::optional<std::filesystem::path>& config_dir,
                               const std::optional<std::filesystem::path>& data_dir);

}  // namespace morvel
