#pragma once
// The relay's time and connection limits. Defaults suit a phone on the tailnet and a server with its
// usual limits; the server narrows them to its own (its idle time, its share of connections for the
// relay) and tests shorten them, both through MORVEL_NET_LIMITS.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morvelnet {

// The environment variable with "name=value" pairs separated by commas (durations in milliseconds,
// later pairs win): idle_ms, head_ms, body_ms, answer_ms, write_ms, connect_ms, handshake_ms,
// upstream_idle_ms, server_idle_ms, connections, per_peer.
inline constexpr const char* k_limits_env = "MORVEL_NET_LIMITS";

struct RelayLimits {
  using ms = std::chrono::milliseconds;
  ms idle{120'000};          // a caller's connection waiting for its next request
  ms head{10'000};           // a request head, from its first byte to its end
  ms body{60'000};           // each read of a caller's body
  ms answer{120'000};        // the server's answer head, and each piece of its body
  ms write{60'000};          // each write to the caller, and to the server
  ms connect{5'000};         // a connection to the server
  ms handshake{15'000};      // a TLS handshake
  ms upstream_idle{50'000};  // an unused server connection is dropped after this
  std::size_t connections = 512;  // caller connections at once
  std::size_t per_peer = 64;      // caller connections at once from one tailnet address
};

// The limits with the pairs of `text` applied; unknown names or bad values are listed in `problems`
// and leave the limit as it was. "server_idle_ms" sets upstream_idle to two thirds of it (at most),
// so that the relay never sends a request on a connection the server is about to close.
RelayLimits parse_limits(std::string_view text, RelayLimits base, std::vector<std::string>& problems);

// The limits from MORVEL_NET_LIMITS, connections also bounded by this process's descriptors (each
// relayed connection takes two); problems are logged.
RelayLimits limits_from_environment();

}  // namespace morvelnet
