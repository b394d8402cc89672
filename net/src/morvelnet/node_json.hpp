#pragma once
// Reading the node's answers in the daemon's JSON shape (the stand-in's scenario uses the same
// shape). Wrong types and missing required members are errors, never crashes.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "morvelnet/backend.hpp"

namespace morvelnet {

// {"BackendState", "AuthURL", "Self": {"DNSName", "TailscaleIPs", "UserID"}, "User": {id: profile},
//  "CertDomains"}; every member but "BackendState" may be missing or null.
NodeStatus parse_status(const nlohmann::json& doc);

// {"Node": {"Tags": [...]}, "UserProfile": {"LoginName", "DisplayName", "ProfilePicURL"}}.
WhoIs parse_who_is(const nlohmann::json& doc);

// The text parsed as JSON, with the error saying what was being read.
nlohmann::json parse_json(std::string_view text, std::string_view what);

}  // namespace morvelnet
