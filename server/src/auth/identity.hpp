#pragma once
// Who made an API request, and one tailnet visit that reached the authentication step.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvel::auth {

enum class AuthMode { none, local, tailscale };

// "none", "local" or "tailscale".
std::string_view to_string(AuthMode mode);

struct Identity {
  std::string login;
  std::string name;
  std::optional<std::string> profile_pic;
  AuthMode auth_mode = AuthMode::local;

  friend bool operator==(const Identity&, const Identity&) = default;
};

// The caller on this computer (loopback, no relay): the same for every such request.
const Identity& local_identity();

struct RemoteVisit {
  std::string login;
  std::string name;
  std::optional<std::string> user_agent;
  std::int64_t at = 0;  // Unix seconds

  friend bool operator==(const RemoteVisit&, const RemoteVisit&) = default;
};

// {"login", "name", "profile_pic", "auth_mode"}, absent values as null.
void to_json(nlohmann::ordered_json& j, const Identity& identity);
// {"login", "name", "user_agent", "at"}, absent values as null.
void to_json(nlohmann::ordered_json& j, const RemoteVisit& visit);

}  // namespace morvel::auth
