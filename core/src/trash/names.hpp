#pragma once
// Names of entries in a trash folder.

#include <string>
#include <string_view>

namespace morvel_core::trash::detail {

// The n-th name tried for an entry called `name` (n from 1): the name itself, then
// "{stem} ({n}){ext}". The stem is shortened on a character boundary so that the name with
// ".trashinfo" after it still fits in 255 bytes.
std::string trash_name(std::string_view name, unsigned n);

}  // namespace morvel_core::trash::detail
