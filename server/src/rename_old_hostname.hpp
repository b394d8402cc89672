#pragma once

#include <filesystem>

namespace morvel {

// Before the server loads config.toml: a tailscale.hostname that still holds the older default
// device name becomes "tavernel", through the locked, comment-keeping edit of the file. An
// unreadable file is left to the load that follows; any other problem is logged and passed over.
void rename_old_hostname(const std::filesystem::path& config_dir);

}  // namespace morvel
