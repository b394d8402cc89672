#pragma once
// Names around a keep: batch names, kept file names and paths as stored text.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "morvel_core/config.hpp"
#include "morvel_core/db.hpp"

namespace morvel_core::curation {

// Today's batch name: the local date formatted with inbox.batch_format.
std::string today_batch(const config::Config& config);

// Whether `name` can be one folder inside another: not empty, not "." or "..", no "/" or NUL, and
// at most 255 bytes.
bool is_folder_name(std::string_view name);

// Whether `batch` names a batch folder of the configuration: one plain folder name (not empty, no
// "/" or NUL, not starting with ".") that inbox.batch_format produces.
bool is_keep_batch(std::string_view batch, const config::Config& config);

// `path` relative to `base` (the whole path when `base` is not a prefix), its components as text
// joined by "/" (a root as "/"); bytes that are not UTF-8 become U+FFFD.
std::string rel_string(const std::filesystem::path& path, const std::filesystem::path& base);

// The kept file's name from inbox.rename_template ({artist} {title} {mix} {label} {year}), the
// track and the extension, made safe as one file name; none when the template is blank, a
// placeholder it uses has no value, or nothing usable is left of the name.
std::optional<std::string> render_file_name(std::string_view rename_template, const db::Track& track,
                                            std::string_view extension);

}  // namespace morvel_core::curation
