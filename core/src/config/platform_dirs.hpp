#pragma once
// The platform's per-user application data directory (the folder that per-application data
// folders go into), behind one function so that each platform can answer its own way.

#include <filesystem>
#include <optional>

namespace morvel_core::config::platform {

// Linux: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
// macOS: ~/Library/Application Support. None when the platform gives no such directory.
std::optional<std::filesystem::path> user_data_dir(const std::filesystem::path& home);

}  // namespace morvel_core::config::platform
