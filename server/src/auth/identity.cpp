/*
 * Supplies the fixed identity for callers on this computer and turns identities and visits into
 * JSON objects. Optional fields go through text_or_null, so a key is present even when its value
 * is absent.
 */
#include "auth/identity.hpp"

namespace morvel::auth {
namespace {

nlohmann::ordered_json text_or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

const Identity& local_identity() {
  // Built once, on the first call, and shared by reference from then on.
  static const Identity local{"local", "This computer", std::nullopt, AuthMode::local};
  return local;
}

std::string_view to_string(AuthMode mode) {
  switch (mode) {
    case AuthMode::none: return "none";
    case AuthMode::local: return "local";
    case AuthMode::tailscale: return "tailscale";
  }
  return "none";
}

void to_json(nlohmann::ordered_json& j, const Identity& identity) {
  // Replaces whatever j held; ordered_json then keeps the keys in the order they are assigned.
  j = nlohmann::ordered_json::object();
  j["login"] = identity.login;
  j["name"] = identity.name;
  j["profile_pic"] = text_or_null(identity.profile_pic);
  j["auth_mode"] = to_string(identity.auth_mode);
}

void to_json(nlohmann::ordered_json& j, const RemoteVisit& visit) {
  j = nlohmann::ordered_json::object();
  j["login"] = visit.login;
  j["name"] = visit.name;
  j["user_agent"] = text_or_null(visit.user_agent);
  j["at"] = visit.at;
}

}  // namespace morvel::auth
