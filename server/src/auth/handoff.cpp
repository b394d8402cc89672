/*
 * Reads the JSON record that comes with a handed-over connection and builds the hooks its requests
 * go through. The function that handoff_check returns parses the record, holds its secret, logout
 * count and login against the running helper's state, and only then fills a HandedOff. Its rewrite
 * hook replaces the relay headers and its attach hook gives the request the record; both share one
 * immutable copy. Parsing and checking stop at the first failure and leave its reason in `why`.
 */
#include "auth/handoff.hpp"

#include <algorithm>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "auth/auth.hpp"
#include "http/api_error.hpp"
#include "http/refusal_log.hpp"
#include "morvel_core/json_strict.hpp"
#include "morvel_core/text.hpp"
#include "state/app_state.hpp"

namespace morvel::auth {
// (A namespace of its own: in a batched build, the names of the other files of morvel::auth meet.)
namespace handover {
namespace {

using json = nlohmann::json;

// Bounds in bytes, except k_hosts_limit, which counts the entries of the list.
constexpr std::size_t k_secret_limit = 128;
constexpr std::size_t k_login_limit = 256;
constexpr std::size_t k_name_limit = 1024;
constexpr std::size_t k_pic_limit = 1024;
constexpr std::size_t k_hosts_limit = 8;
constexpr std::size_t k_host_limit = 255;

// Headers a phone may send that speak for the relay: every one is replaced on a handed-over connection.
constexpr std::string_view k_relay_fields[] = {"forwarded",
                                               "x-forwarded-for",
                                               "x-forwarded-host",
                                               "x-forwarded-proto",
                                               "tailscale-user-login",
                                               "tailscale-user-name",
                                               "tailscale-user-profile-pic",
                                               "tailscale-funnel-request",
                                               "morvel-relay-secret",
                                               "morvel-relay-logouts"};

// The record's current secret's run: its end flag, or nullptr (with the reason) when the secret
// isn't the running helper's or the helper offered it before it read the latest logout.
std::shared_ptr<async::Flag> run_of(const state::AppState& state, const HandoffRecord& record, std::string& why) {
  // Secret, refusal and end flag are read in one call, so that the flag comes from the same Net
  // whose secret was compared.
  return state.net->with([&](const net::Net& n) -> std::shared_ptr<async::Flag> {
    if (n.secret.empty() || !equal_in_constant_time(record.secret, n.secret)) {
      why = "the record doesn't carry the running helper's secret";
      return nullptr;
    }
    if (const auto refused = n.refuses_handover(record.logouts, record.signed_in_as)) {
      why = *refused;
      return nullptr;
    }
    return n.run_ended;
  });
}

// Asked again by the rewrite hook, because the helper's secret may have changed since the
// connection was taken over. With no secret set, nothing matches, not even an empty text.
bool is_current_secret(const state::AppState& state, std::string_view given) {
  const std::string secret = state.net->with([](const net::Net& n) { return n.secret; });
  return !secret.empty() && equal_in_constant_time(given, secret);
}

// The member `key` of `doc` as a text of 1 to `limit` bytes (an optional one may be missing);
// false, with the reason, otherwise.
bool text_member(const json& doc, const char* key, std::size_t limit, bool required, std::optional<std::string>& out,
                 std::string& why) {
  const auto it = doc.find(key);
  if (it == doc.end()) {
    if (required) why = fmt::format("the record has no {}", key);
    // A missing optional member counts as success and leaves `out` unset, which is how the caller
    // tells it from a given one.
    return !required;
  }
  if (!it->is_string()) {
    why = fmt::format("the record's {} isn't a text", key);
    return false;
  }
  const auto& text = it->get_ref<const std::string&>();
  // The size is in UTF-8 bytes, not characters: a limit of 256 fits 256 ASCII letters but only 128
  // letters of two bytes each.
  if (text.empty() || text.size() > limit) {
    why = fmt::format("the record's {} is empty or longer than {} bytes", key, limit);
    return false;
  }
  out = text;
  return true;
}

// One unknown member refuses the whole record, so a member newly sent by the helper must first be
// added to the lists in parse_handoff_record.
bool only_members(const json& doc, std::initializer_list<std::string_view> names, std::string& why) {
  for (const auto& [key, value] : doc.items()) {
    if (std::find(names.begin(), names.end(), key) == names.end()) {
      // The key comes from the record, so it is cut to 40 bytes and passed through log_safe before
      // it enters the reason.
      why = "the record has a member it shouldn't: " + log_safe(key.substr(0, 40));
      return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace handover

std::optional<HandoffRecord> parse_handoff_record(std::string_view text, std::string& why) {
  using handover::json;
  json doc;
  try {
    doc = morvel_core::json_strict::parse(text);
  } catch (const std::exception& e) {
    why = std::string("the record isn't JSON: ") + e.what();
    return std::nullopt;
  }
  if (!doc.is_object()) {
    why = "the record isn't a JSON object";
    return std::nullopt;
  }
  if (!handover::only_members(doc, {"secret", "peer", "hosts", "logouts", "signed_in_as", "identity"}, why)) {
    return std::nullopt;
  }
  std::optional<std::string> secret, peer;
  if (!handover::text_member(doc, "secret", handover::k_secret_limit, true, secret, why) ||
      !handover::text_member(doc, "peer", 64, true, peer, why)) {
    return std::nullopt;
  }
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(*peer, ec);
  if (ec) {
    why = "the record's caller address isn't an address";
    return std::nullopt;
  }
  HandoffRecord r;
  r.secret = std::move(*secret);
  // Written back from the parsed address rather than copied, so that different spellings of one
  // address end up as the same text.
  r.peer = address.to_string();
  const auto hosts = doc.find("hosts");
  // An empty list passes, and so do eight entries; nine refuse the record.
  if (hosts == doc.end() || !hosts->is_array() || hosts->size() > handover::k_hosts_limit) {
    why = fmt::format("the record's hosts aren't a list of at most {}", handover::k_hosts_limit);
    return std::nullopt;
  }
  for (const auto& h : *hosts) {
    if (!h.is_string() || h.get_ref<const std::string&>().empty() || h.get_ref<const std::string&>().size() > handover::k_host_limit) {
      why = fmt::format("the record's hosts aren't texts of 1 to {} bytes", handover::k_host_limit);
      return std::nullopt;
    }
    // Only ASCII letter case is evened out here; dots and brackets stay as the record has them.
    r.hosts.push_back(morvel_core::text::ascii_lower(h.get_ref<const std::string&>()));
  }
  const auto logouts = doc.find("logouts");
  // A negative number or one with a fraction isn't unsigned to nlohmann::json, so neither gets
  // through.
  if (logouts == doc.end() || !logouts->is_number_unsigned()) {
    why = "the record's logouts aren't a whole number";
    return std::nullopt;
  }
  r.logouts = logouts->get<std::uint64_t>();
  const auto signed_in_as = doc.find("signed_in_as");
  // text_member isn't used here because it refuses an empty text, which is a valid value for a
  // node without a login.
  if (signed_in_as == doc.end() || !signed_in_as->is_string() ||
      signed_in_as->get_ref<const std::string&>().size() > handover::k_login_limit) {
    why = fmt::format("the record's signed_in_as isn't a text of at most {} bytes", handover::k_login_limit);
    return std::nullopt;
  }
  r.signed_in_as = signed_in_as->get<std::string>();
  // Without an identity, login, name and pic all stay unset. With one, login and name are both set
  // afterwards, the name to an empty text if it was missing.
  if (const auto who = doc.find("identity"); who != doc.end()) {
    if (!who->is_object()) {
      why = "the record's identity isn't an object";
      return std::nullopt;
    }
    if (!handover::only_members(*who, {"login", "name", "pic"}, why) ||
        !handover::text_member(*who, "login", handover::k_login_limit, true, r.login, why) ||
        !handover::text_member(*who, "name", handover::k_name_limit, false, r.name, why) ||
        !handover::text_member(*who, "pic", handover::k_pic_limit, false, r.pic, why)) {
      return std::nullopt;
    }
    // The limits were checked on the text as it came: a control character of one byte becomes the
    // three bytes of U+FFFD, so the stored text can be longer than its limit.
    r.login = without_controls(*r.login);
    r.name = without_controls(r.name.value_or(""));
    // An unusable picture is dropped on its own; the caller's login and name still count.
    if (r.pic && !is_visible_ascii(*r.pic)) r.pic.reset();
  }
  return r;
}

http::HandoffCheck handoff_check(const state::AppState& state) {
  // The function outlives this call, so it keeps a copy of `state` instead of the reference.
  return [state](std::string_view text, std::string& why) -> std::shared_ptr<const http::HandedOff> {
    auto parsed = parse_handoff_record(text, why);
    if (!parsed) return nullptr;
    auto ended = handover::run_of(state, *parsed, why);
    if (!ended) return nullptr;
    auto handed = std::make_shared<http::HandedOff>();
    handed->device = parsed->peer;
    handed->ended = std::move(ended);
    // Moved only now, since the secret check and the device name above still read from `parsed`.
    // Both hooks hold the shared record, which keeps it alive as long as either exists.
    auto record = std::make_shared<const HandoffRecord>(std::move(*parsed));
    handed->rewrite = [state, record](http::Headers& headers, std::optional<http::Response>& instead) {
      const HandoffRecord& r = *record;
      // The only way to a false result; a wrong host name below ends in true with the answer put
      // in `instead`.
      if (!handover::is_current_secret(state, r.secret)) return false;
      // Removal comes before the adds further down, otherwise a value the phone sent could stand
      // beside the one taken from the record.
      for (const auto name : handover::k_relay_fields) headers.remove(name);
      // A copy, because it is moved into X-Forwarded-Host at the end; a request without a Host is
      // compared as an empty name.
      std::string host(headers.get("host").value_or(""));
      // The relay's own rule: a page whose own name was made to point at the node sends that name.
      if (!handed_over_host(host, r.hosts)) {
        http::refusal_log().warn("morvel::auth", "refused a handed-over request for another site's name", "device",
                                 r.peer, {{"host", log_safe(host)}, {"device", r.peer}});
        instead = http::ApiError(421, "wrong_host",
                                 "This isn't Tavernel's address: open Tavernel at its own name on your tailnet.")
                      .to_response();
      }
      headers.add("X-Forwarded-For", r.peer);
      headers.add("X-Forwarded-Host", std::move(host));
      headers.add("X-Forwarded-Proto", "http");
      headers.add("Morvel-Relay-Secret", r.secret);
      return true;
    };
    handed->attach = [record](http::Request& req) { req.set_handed_over(record); };
    return handed;
  };
}

}  // namespace morvel::auth
