#pragma once
// Phone connections that the tailnet helper hands over to the server (plain HTTP from the tailnet):
// the record that comes with each, and the rules its requests are read by. Such a connection is
// always a relayed caller's, whatever its address says; who the caller is comes only from the
// record, never from what the phone sends.
//
// The record: lines ending in "\n", in this order, each a name, one space and a value of visible
// ASCII (or tabs):
//   morvel-handoff 1
//   secret <the helper's run secret>
//   peer <the caller's tailnet address>
//   login <value>, name <value>, pic <value>   (login and name together or neither; pic only with them)
// The values are those the helper's relay puts in the identity headers (encoded words included).

#include <optional>
#include <string>
#include <string_view>

#include "http/server.hpp"

namespace morvel::state {
struct AppState;
}

namespace morvel::auth {

struct HandoffRecord {
  std::string secret;
  std::string peer;  // an IP address, as the system writes it
  std::optional<std::string> login;
  std::optional<std::string> name;
  std::optional<std::string> pic;
};

// The record read strictly; nullopt, with the reason in `why`, for anything else.
std::optional<HandoffRecord> parse_handoff_record(std::string_view text, std::string& why);

// What the server checks on each handover: the record well formed and carrying the running
// helper's secret. Each request of the connection then gets the headers the helper's relay would
// have given it (those the phone sent under those names are dropped); once that helper's run has
// ended, the connection closes.
http::HandoffCheck handoff_check(const state::AppState& state);

}  // namespace morvel::auth
