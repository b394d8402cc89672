#pragma once
// The folder scanner: brings the track database in line with one configured folder.

#include <string_view>

namespace morvel_core::scanner {

// True when `name` reads as a calendar date under the strftime-style `batch_format` and formatting
// that date again gives back exactly `name`. Never fails: anything else is false.
bool is_batch_name(std::string_view name, std::string_view batch_format);

}  // namespace morvel_core::scanner
