/*
 * Reads the daemon's JSON into plain structs. Lookups by name go through one helper that treats a
 * missing and a null member alike; the readers built on it then give an empty value, and throw
 * when a value has the wrong type. The callers add the checks for what must be present.
 */
#include "morvelnet/node_json.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace morvelnet {
namespace {

using json = nlohmann::json;

// Marked as not returning, which lets a function end in a call to it without a return value.
[[noreturn]] void bad(std::string_view what) { throw std::runtime_error("node answer: " + std::string(what)); }

// A member that may be missing or null.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Missing, null and "" all come back empty, so a caller that must tell them apart has to ask
// member() first.
std::string text(const json& object, const char* key) {
  const json* v = member(object, key);
  if (!v) return {};
  if (!v->is_string()) bad(std::string(key) + " is not a text");
  return v->get<std::string>();
}

std::vector<std::string> texts(const json& object, const char* key) {
  std::vector<std::string> out;
  const json* v = member(object, key);
  if (!v) return out;
  if (!v->is_array()) bad(std::string(key) + " is not a list");
  for (const auto& item : *v) {
    // One wrong item refuses the whole list rather than being dropped from it.
    if (!item.is_string()) bad(std::string(key) + " holds something other than texts");
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::string id_text(const json& v) {
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
  if (v.is_string()) return v.get<std::string>();
  bad("a user id is neither a number nor a text");
}

UserProfile profile(const json& v) {
  if (!v.is_object()) bad("a user profile is not an object");
  return UserProfile{text(v, "LoginName"), text(v, "DisplayName"), text(v, "ProfilePicURL")};
}

}  // namespace

NodeStatus parse_status(const json& doc) {
  if (!doc.is_object()) bad("the status is not an object");
  // Checked on its own because text() would turn a missing state into "" and let it pass.
  if (!member(doc, "BackendState")) bad("the status has no BackendState");
  NodeStatus s;
  s.backend_state = text(doc, "BackendState");
  s.auth_url = text(doc, "AuthURL");
  if (const json* self = member(doc, "Self")) {
    if (!self->is_object()) bad("Self is not an object");
    SelfNode node;
    node.dns_name = text(*self, "DNSName");
    node.addresses = texts(*self, "TailscaleIPs");
    // The keys of the User object are texts, so a UserID of 42 becomes "42" to match its profile
    // there.
    if (const json* id = member(*self, "UserID")) node.user_id = id_text(*id);
    s.self = std::move(node);
  }
  if (const json* users = member(doc, "User")) {
    if (!users->is_object()) bad("User is not an object");
    for (const auto& [id, p] : users->items()) s.users.emplace(id, profile(p));
  }
  s.cert_domains = texts(doc, "CertDomains");
  return s;
}

WhoIs parse_who_is(const json& doc) {
  if (!doc.is_object()) bad("the who-is answer is not an object");
  WhoIs w;
  if (const json* node = member(doc, "Node")) w.tags = texts(*node, "Tags");
  if (const json* p = member(doc, "UserProfile")) w.profile = profile(*p);
  return w;
}

json parse_json(std::string_view text, std::string_view what) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    // The library's exception isn't a std::runtime_error; rethrowing it as one gives callers the
    // same type that bad() throws.
    throw std::runtime_error(std::string(what) + ": not JSON (" + e.what() + ")");
  }
}

}  // namespace morvelnet
