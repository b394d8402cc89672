#pragma once
// The tailnet link state kept in the shared state: the helper's latest status.

#include <optional>
#include <string>

namespace morvel::net {

// state: "running", "stopped", "needs-login", "starting", "unavailable"; empty before the first report.
struct NetStatus {
  std::string state;
  std::optional<std::string> auth_url;
  std::optional<std::string> name;
  std::optional<std::string> ip;
  std::optional<std::string> login;
  bool https = false;
  std::optional<std::string> error;
};

// The supervisor adds the running helper's standard input here when it lands.
struct Net {
  NetStatus status;
};

}  // namespace morvel::net
