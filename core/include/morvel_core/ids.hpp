#pragma once
// Identifiers of tracks, transfers, undo tokens and jobs: random version-4 UUIDs.

#include <string>
#include <string_view>

namespace morvel_core::ids {

// A new random version-4 UUID in the 36-character lower-case form with hyphens.
std::string new_id();

// True when the text has that form (8-4-4-4-12 lower-case hexadecimal digits).
bool is_id(std::string_view text);

}  // namespace morvel_core::ids
