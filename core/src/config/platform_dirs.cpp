/*
 * Builds the path from the home directory and environment alone, without touching the disk; an
 * empty or relative XDG_DATA_HOME falls through to the home default.
 */
#include "config/platform_dirs.hpp"

#include <cstdlib>

namespace morvel_core::config::platform {

std::optional<std::filesystem::path> user_data_dir(const std::filesystem::path& home) {
#if defined(__APPLE__)
  return home / "Library" / "Application Support";
#else
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    const std::filesystem::path p(xdg);
    if (p.is_absolute()) return p;
  }
  return home / ".local" / "share";
#endif
}

}  // namespace morvel_core::config::platform
