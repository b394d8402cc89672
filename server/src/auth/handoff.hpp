#pragma once
// Phone connections that the tailnet helper hands over to the server (plain HTTP from the tailnet):
// the record that comes with each, and the rules its requests are read by. Such a connection is
// always a relayed caller's, whatever its address says; who the caller is comes only from the
// record, never from what the phone sends.
//
// The record is one JSON object, every text within its bound:
//   {"secret": the helper's run secret, "peer": the caller's tailnet address,
//    "hosts": [the names and addresses its requests may be addressed to, as the relay compares them],
//    "logouts": how many logouts the helper had begun when it looked the caller up,
//    "signed_in_as": the node's login then, as the status lines write it ("" when it has none),
//    "identity": {"login", "name", "pic" (optional)} (absent for a caller without one)}
// The identity's texts are the node's own (UTF-8), not header text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.hpp"

namespace morvel::state {
struct AppState;
}

namespace morvel::auth {

struct HandoffRecord {
  std::string secret;
  std::string peer;                // an IP address, as the system writes it
  std::vector<std::string> hosts;  // lower case, no trailing dot, IPv6 in brackets in its usual form
  std::uint64_t logouts = 0;
  std::string signed_in_as;
  // The identity, control characters replaced with U+FFFD (as they are in the relay's headers).
  std::optional<std::string> login;
  std::optional<std::string> name;
  std::optional<std::string> pic;
};

// The record read strictly; nullopt, with the reason in `why`, for anything else.
std::optional<HandoffRecord> parse_handoff_record(std::string_view text, std::string& why);

// What the server checks on each handover: the record well formed, carrying the running helper's
// secret, offered after the helper read every logout the server sent it (its node signed in again
// since: the helper offers nothing before), with the node's login that the latest status line shows
// (running). Each request of the connection then gets the headers the helper's relay would
// have given it (those the phone sent under those names are dropped) and the record's identity; one
// addressed to another name gets 421, as from the relay. The connection closes once that helper's
// run has ended.
http::HandoffCheck handoff_check(const state::AppState& state);

}  // namespace morvel::auth
