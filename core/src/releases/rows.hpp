#pragma once
// Reading the untriaged release rows, shared by the listing, the detail and the skip count.

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "morvel_core/releases.hpp"

namespace morvel_core::releases::detail {

// Reads the rows of load_rows one by one into sink, with the row's search text beside it (a view
// of a buffer reused from row to row; empty without search_text). The rows' own search_text is
// left empty.
using RowSink = std::function<void(Row&&, std::string_view search_text)>;
void read_rows(db::Connection& conn, std::optional<std::string_view> folder, std::optional<std::string_view> key,
               std::optional<bool> skipped, bool search_text, const RowSink& sink);

}  // namespace morvel_core::releases::detail
