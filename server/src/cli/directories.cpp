/*
 * Resolves the two directories independently, so giving one on the command line still leaves the
 * other to settle_default_dir, which gets the current default path first and the legacy path
 * second.
 */
#include "cli/directories.hpp"

#include "morvel_core/config.hpp"

namespace morvel {

Directories settle_directories(const std::optional<std::filesystem::path>& config_dir,
                               const std::optional<std::filesystem::path>& data_dir) {
  namespace cfg = morvel_core::config;
  const auto [legacy_config, legacy_data] = cfg::legacy_default_dirs();
  Directories dirs;
  dirs.config = config_dir ? *config_dir : cfg::settle_default_dir(cfg::default_config_dir(), legacy_config);
  dirs.data = data_dir ? *data_dir : cfg::settle_default_dir(cfg::default_data_dir(), legacy_data);
  return dirs;
}

}  // namespace morvel
