#include "curation_api/id_list.hpp"

#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "http/api_error.hpp"

namespace morvel::curation_api {

std::vector<std::string> distinct_ids(std::vector<std::string> ids) {
  if (ids.size() > k_max_ids)
    throw http::ApiError(400, "invalid", fmt::format("too many ids: at most {} in one request", k_max_ids));
  // The set views the strings kept in `out`, which never reallocates (reserved).
  std::unordered_set<std::string_view> seen;
  seen.reserve(ids.size());
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (auto& id : ids) {
    if (seen.contains(id)) continue;
    out.push_back(std::move(id));
    seen.insert(out.back());
  }
  return out;
}

}  // namespace morvel::curation_api
