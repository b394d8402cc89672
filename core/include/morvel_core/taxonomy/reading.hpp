#pragma once
// Reading the built-in standard and the user's additions text. Reading failures throw
// toml_records::RecordError, whose what() is the message shown to the user (with its line and column).

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "morvel_core/taxonomy/records.hpp"

namespace morvel_core::taxonomy {

// The built-in standard, read from config/hvk.toml on first use (once per process, thread-safe)
// and shared read-only until the process ends. A standard text that does not read stops the
// program with "config/hvk.toml is valid: " and the reader's error.
const RawStandard& standard();

// Reads a standard text: the RawStandard, then the Replacements, then each genre's `replaced_by`
// taken from the `use` of the genre table at the same position.
RawStandard read_standard(std::string_view text);
Replacements read_replacements(std::string_view text);

// Reads a taxonomy.toml text as Additions.
Additions read_additions(std::string_view text);

// True when the text parses as TOML and its top level has the key `energy` (a taxonomy file
// from before the standard). A text that does not parse gives false.
bool is_pre_standard(std::string_view text);

// Parses once for the build: none when the text is from before the standard, else the Additions.
std::optional<Additions> read_additions_unless_pre_standard(std::string_view text);

// The starter taxonomy.toml, written when the user has none.
std::string_view starter_text();

// The shortcut keys that apply when taxonomy.toml has no `keys` at all.
const std::map<std::string, std::string>& default_keys();

}  // namespace morvel_core::taxonomy
