#pragma once
// A rename that never replaces what lies at the destination, for files and folders alike.

#include <filesystem>
#include <system_error>

namespace morvel_core::trash::detail {

// Renames `from` to `to`, failing with EEXIST when `to` exists and EXDEV across file systems.
// Where the file system has no such rename, fails with the system's "not supported" error (see
// no_replace_unsupported) without trying anything else.
std::error_code rename_exclusive(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether a failure of rename_exclusive means that the file system cannot rename without
// replacing.
bool no_replace_unsupported(std::error_code ec);

}  // namespace morvel_core::trash::detail
