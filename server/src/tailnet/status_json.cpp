/*
 * Reads a helper's status line into a NetStatus and writes a NetStatus as the JSON document for
 * the API. A member of the wrong kind throws before anything is returned, so a caller never gets a
 * half-filled status. For the optional texts, missing and null both become nullopt, which is
 * written back as null.
 */
#include "tailnet/status_json.hpp"

#include <stdexcept>
#include <string>

#include "morvel_core/json_strict.hpp"

namespace morvel::net {
namespace {

std::optional<std::string> optional_text(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::runtime_error(std::string(key) + ": invalid type: " + it->type_name() + ", expected a string");
  // Empty text stays a value, distinct from nullopt; Net::sign_in_seen checks a login for it.
  return it->get<std::string>();
}

}  // namespace

NetStatus parse_status(std::string_view line) {
  const nlohmann::json doc = morvel_core::json_strict::parse(line);
  if (!doc.is_object()) throw std::runtime_error(std::string("invalid type: ") + doc.type_name() + ", expected a status object");
  NetStatus s;
  const auto state = doc.find("state");
  if (state == doc.end()) throw std::runtime_error("missing field `state`");
  if (!state->is_string()) throw std::runtime_error(std::string("state: invalid type: ") + state->type_name() + ", expected a string");
  s.state = state->get<std::string>();
  // Null is refused here, unlike in the optional texts: "https": null throws, while leaving it out
  // keeps false.
  if (const auto https = doc.find("https"); https != doc.end()) {
    if (!https->is_boolean()) throw std::runtime_error(std::string("https: invalid type: ") + https->type_name() + ", expected a boolean");
    s.https = https->get<bool>();
  }
  s.auth_url = optional_text(doc, "auth_url");
  s.name = optional_text(doc, "name");
  s.ip = optional_text(doc, "ip");
  s.login = optional_text(doc, "login");
  s.error = optional_text(doc, "error");
  return s;
}

nlohmann::ordered_json to_json(const NetStatus& s, const std::optional<std::string>& helper_error) {
  const auto text = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(); };
  // An ordered_json keeps insertion order, so the order of these assignments is the order of the
  // members sent.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["state"] = s.state;
  doc["auth_url"] = text(s.auth_url);
  doc["name"] = text(s.name);
  doc["ip"] = text(s.ip);
  doc["login"] = text(s.login);
  doc["https"] = s.https;
  doc["error"] = text(s.error);
  doc["helper_error"] = text(helper_error);
  return doc;
}

}  // namespace morvel::net
