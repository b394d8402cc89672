#pragma once
// Reading the untriaged release rows, shared by the listing, the detail and the skip count.

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "morvel_core/releases.hpp"

namespace morvel_core::releases::detail {

// Reads the rows of load_rows one by one into sink. Without search_text the rows' search text is
// left empty (for callers that do not search).
void read_rows(db::Connection& conn, std::optional<std::string_view> folder, std::optional<std::string_view> key,
               std::optional<bool> skipped, bool search_text, const std::function<void(Row&&)>& sink);

}  // namespace morvel_core::releases::detail
