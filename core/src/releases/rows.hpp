#pragma once
// Reading the untriaged release rows, shared by the listing, the detail and the skip count.

#include <optional>
#include <string_view>
#include <vector>

#include "morvel_core/releases.hpp"

namespace morvel_core::releases::detail {

// load_rows; without search_text the rows' search text is left empty (for callers that only
// need the release pairs and counts).
std::vector<Row> read_rows(db::Connection& conn, std::optional<std::string_view> folder,
                           std::optional<std::string_view> key, std::optional<bool> skipped, bool search_text);

}  // namespace morvel_core::releases::detail
