#pragma once
// The helper's status line read into a NetStatus, and the NetStatus document of GET /api/net.

#include <string_view>

#include <nlohmann/json.hpp>

#include "tailnet/net.hpp"

namespace morvel::net {

// One status line: a JSON object with "state" (text) required, "https" (true/false) false when
// absent, optional texts absent when missing or null, unknown members ignored. Throws
// std::runtime_error (a member named twice, not JSON, a missing "state", a member of the wrong kind).
NetStatus parse_status(std::string_view line);

// The seven members in order, absent texts as null, then "helper_error": why the helper last
// failed in its own words (its last status line's error), or null.
nlohmann::ordered_json to_json(const NetStatus& s, const std::optional<std::string>& helper_error = std::nullopt);

}  // namespace morvel::net
