#pragma once
// The id lists of the bulk endpoints (patch, keep, delete, discard): bounded, each id once.

#include <cstddef>
#include <string>
#include <vector>

namespace morvel::curation_api {

// The longest id list one request may carry (the README says so).
inline constexpr std::size_t k_max_ids = 50'000;

// The ids in their first order, each once. A list longer than k_max_ids is refused with 400
// "invalid" (http::ApiError).
std::vector<std::string> distinct_ids(std::vector<std::string> ids);

}  // namespace morvel::curation_api
