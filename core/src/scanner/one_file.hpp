#pragma once
// A file that went between a scan's listing and its read, for the scan and for the single-file read.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "morvel_core/db/sqlite.hpp"

namespace morvel_core::scanner::detail {

// Nothing the scanner would read is at the path any more: nothing there, or no regular file.
bool is_gone(const std::filesystem::path& path);

// A row the file had becomes 'missing' (never a new row). Returns the rows newly marked.
std::int64_t record_gone(db::Connection& conn, std::string_view path);

}  // namespace morvel_core::scanner::detail
