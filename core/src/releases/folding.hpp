#pragma once
// Folding into a buffer the caller keeps, for loops that fold a text per row.

#include <string>
#include <string_view>

namespace morvel_core::releases::detail {

// Appends fold(text) to out.
void fold_append(std::string& out, std::string_view text);

}  // namespace morvel_core::releases::detail
