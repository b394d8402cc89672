#pragma once
// Path helpers of disposal and the release-folder move.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "morvel_core/config.hpp"

namespace morvel_core::curation::detail {

// The system error's text: its description and " (os error N)".
std::string sys(std::error_code ec);

// Where the entry named by `path` really lies: its parent folder made canonical and its own name
// kept, so a final symbolic link is not followed. None (with `ec`) when the parent can't be
// resolved or the path names no entry ("", "/", ".", "..", a NUL byte).
std::optional<std::filesystem::path> resolved_entry(const std::filesystem::path& path, std::error_code& ec);

// A configured folder with its canonical path.
struct CanonicalFolder {
  const config::Folder* folder = nullptr;
  std::filesystem::path path;
};

// The configured folders, in configuration order, made canonical; those that can't be are left out.
std::vector<CanonicalFolder> canonical_folders(const config::Config& config);

// The first of the folders whose path holds `path` by whole components, or nullptr.
const CanonicalFolder* first_holding(const std::vector<CanonicalFolder>& folders, const std::filesystem::path& path);

// `path` relative to `folder` by whole components; none when it is not below the folder or when a
// remaining component is "." or "..".
std::optional<std::filesystem::path> rel_below(const std::filesystem::path& path, const std::filesystem::path& folder);

// Whether something (a dangling link included) is at the path.
bool exists_on_disk(const std::filesystem::path& path);

}  // namespace morvel_core::curation::detail
