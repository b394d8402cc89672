#include "auth/handoff.hpp"

#include <boost/asio/ip/address.hpp>

#include "auth/auth.hpp"
#include "state/app_state.hpp"

namespace morvel::auth {
// (A namespace of its own: in a batched build, the names of the other files of morvel::auth meet.)
namespace handover {
namespace {

constexpr std::string_view k_first_line = "morvel-handoff 1\n";
constexpr std::string_view k_fields[] = {"secret", "peer", "login", "name", "pic"};

// Headers a phone may send that speak for the relay: every one is replaced on a handed-over connection.
constexpr std::string_view k_relay_fields[] = {"forwarded",
                                               "x-forwarded-for",
                                               "x-forwarded-host",
                                               "x-forwarded-proto",
                                               "tailscale-user-login",
                                               "tailscale-user-name",
                                               "tailscale-user-profile-pic",
                                               "tailscale-funnel-request",
                                               "morvel-relay-secret"};

bool is_current_secret(const state::AppState& state, std::string_view given) {
  const std::string secret = state.net->with([](const net::Net& n) { return n.secret; });
  return !secret.empty() && equal_in_constant_time(given, secret);
}

}  // namespace
}  // namespace handover

std::optional<HandoffRecord> parse_handoff_record(std::string_view text, std::string& why) {
  if (!text.starts_with(handover::k_first_line)) {
    why = "the record doesn't start as a handover";
    return std::nullopt;
  }
  text.remove_prefix(handover::k_first_line.size());
  std::optional<std::string> values[std::size(handover::k_fields)];
  std::size_t next = 0;  // fields come in their order, each at most once
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) {
      why = "the record's last line doesn't end";
      return std::nullopt;
    }
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const auto space = line.find(' ');
    const std::string_view field = line.substr(0, space);
    const std::string_view value = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    std::size_t i = next;
    while (i < std::size(handover::k_fields) && handover::k_fields[i] != field) ++i;
    if (i == std::size(handover::k_fields)) {
      why = "the record has an unknown, repeated or misplaced line";
      return std::nullopt;
    }
    if (value.empty() || !is_visible_ascii(value)) {
      why = "the record's " + std::string(field) + " isn't visible text";
      return std::nullopt;
    }
    values[i] = std::string(value);
    next = i + 1;
  }
  HandoffRecord r;
  if (!values[0] || !values[1]) {
    why = "the record lacks the secret or the caller's address";
    return std::nullopt;
  }
  boost::system::error_code ec;
  const auto peer = boost::asio::ip::make_address(*values[1], ec);
  if (ec) {
    why = "the record's caller address isn't an address";
    return std::nullopt;
  }
  if (values[2].has_value() != values[3].has_value() || (values[4] && !values[2])) {
    why = "the record's identity is incomplete";
    return std::nullopt;
  }
  r.secret = std::move(*values[0]);
  r.peer = peer.to_string();
  r.login = std::move(values[2]);
  r.name = std::move(values[3]);
  r.pic = std::move(values[4]);
  return r;
}

http::HandoffCheck handoff_check(const state::AppState& state) {
  return [state](std::string_view text, std::string& why) -> std::shared_ptr<const http::HandedOff> {
    auto record = parse_handoff_record(text, why);
    if (!record) return nullptr;
    if (!handover::is_current_secret(state, record->secret)) {
      why = "the record doesn't carry the running helper's secret";
      return nullptr;
    }
    auto handed = std::make_shared<http::HandedOff>();
    handed->rewrite = [state, r = std::move(*record)](http::Headers& headers) {
      if (!handover::is_current_secret(state, r.secret)) return false;
      for (const auto name : handover::k_relay_fields) headers.remove(name);
      std::string host(headers.get("host").value_or(""));
      headers.add("X-Forwarded-For", r.peer);
      headers.add("X-Forwarded-Host", std::move(host));
      headers.add("X-Forwarded-Proto", "http");
      if (r.login) {
        headers.add("Tailscale-User-Login", *r.login);
        headers.add("Tailscale-User-Name", *r.name);
        if (r.pic) headers.add("Tailscale-User-Profile-Pic", *r.pic);
      }
      headers.add("Morvel-Relay-Secret", r.secret);
      return true;
    };
    return handed;
  };
}

}  // namespace morvel::auth
