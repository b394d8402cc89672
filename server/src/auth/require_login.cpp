#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "auth/handoff.hpp"
#include "http/refusal_log.hpp"
#include "http/api_error.hpp"
#include "morvel_core/log.hpp"
#include "state/app_state.hpp"
#include "unix_now.hpp"

namespace morvel::auth {
namespace {

namespace log = morvel_core::log;
constexpr std::string_view k_component = "morvel::auth";

// Headers whose presence, with any value, marks a request relayed to us rather than made here.
constexpr std::string_view k_relay_headers[] = {"tailscale-user-login", "tailscale-funnel-request", "x-forwarded-for",
                                                "x-forwarded-host", "x-forwarded-proto", "morvel-relay-secret"};

constexpr std::string_view k_tailnet_domain = "ts.net";

bool loopback_peer(const std::optional<http::Peer>& peer) {
  if (!peer) return false;
  const auto& a = peer->address;
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  return a.is_v6() && a.to_v6() == boost::asio::ip::address_v6::loopback();
}

bool loopback_origin(std::string_view origin) {
  for (const std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (origin.starts_with(scheme)) return loopback_host(origin.substr(scheme.size()));
  }
  return false;
}

// "host:port" without the scheme's default port, for comparing an Origin with a Host.
std::string_view without_default_port(std::string_view authority, std::string_view port) {
  if (authority.size() > port.size() && authority.ends_with(port)) authority.remove_suffix(port.size());
  return authority;
}

// Whether an Origin names the site of this Host: "http://" or "https://" and the same host and
// port (letter case aside, a scheme's default port the same as none).
bool same_site(std::string_view origin, std::string_view host) {
  std::string_view default_port;
  if (origin.starts_with("http://")) {
    origin.remove_prefix(7);
    default_port = ":80";
  } else if (origin.starts_with("https://")) {
    origin.remove_prefix(8);
    default_port = ":443";
  } else {
    return false;
  }
  return http::iequals(without_default_port(origin, default_port), without_default_port(host, default_port));
}

// A request that may change something (any method but GET, HEAD and OPTIONS), sent by a page of
// another site: its Origin is present and names another site than the Host it was sent to. A
// browser lets any page send such a form POST, to the loopback address or to the tailnet name
// (where the helper adds the owner's login), so it is refused whoever the caller is.
bool cross_site_change(const http::Request& req) {
  const auto m = req.method();
  if (m == http::Method::get || m == http::Method::head || m == http::Method::options) return false;
  const auto origin = req.header("origin");
  if (!origin) return false;
  const auto host = req.header("host");
  return !host || !same_site(*origin, *host);
}

// The logouts the helper had read when it looked the caller of a relayed request up (none said:
// 0, as at a run's start); none when the header isn't a whole number.
std::optional<std::uint64_t> relayed_logouts(const http::Request& req) {
  const auto text = req.header("morvel-relay-logouts");
  if (!text) return 0;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return n;
}

// Who a relayed caller is, as the helper says: from the record of a connection it handed over,
// else from the identity headers it put on the relayed request. None once a logout was written
// after the helper looked the caller up: the identity may be the sign-in's that it ended.
struct Caller {
  std::string login;
  std::string name;
  std::optional<std::string> pic;
};
std::optional<Caller> relayed_caller(const http::Request& req, const state::AppState& state) {
  const auto* record = req.handed_over<HandoffRecord>();
  const auto logouts = record ? std::optional(record->logouts) : relayed_logouts(req);
  if (!logouts || !state.net->with([&](const net::Net& n) { return n.believes(*logouts); })) return std::nullopt;
  if (record) {
    if (!record->login) return std::nullopt;
    const std::string name = record->name.value_or("");
    return Caller{*record->login, name.empty() ? *record->login : name, record->pic};
  }
  auto login = header(req.headers(), "tailscale-user-login");
  if (!login) return std::nullopt;
  auto name = header(req.headers(), "tailscale-user-name").value_or(*login);
  return Caller{std::move(*login), std::move(name), header(req.headers(), "tailscale-user-profile-pic")};
}

RemoteVisit visit_of(const http::Headers& headers, const Caller& caller) {
  RemoteVisit v;
  v.login = caller.login;
  v.name = caller.name;
  v.user_agent = header(headers, "user-agent");
  v.at = unix_now();
  return v;
}

}  // namespace

std::optional<std::string> header(const http::Headers& headers, std::string_view lower_name) {
  const auto raw = headers.get(lower_name);
  if (!raw) return std::nullopt;
  return header_value(*raw);
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

namespace {

bool relayed_by_our_helper(const http::Request& req, const state::AppState& state) {
  const auto given = req.header("morvel-relay-secret");
  if (!given) return false;
  const std::string secret = state.net->with([](const net::Net& n) { return n.secret; });
  return !secret.empty() && equal_in_constant_time(*given, secret);
}

// A relayed request must be addressed to the node by one of its own names: a page whose own name
// was made to point at the node (DNS rebinding) would otherwise act as the phone's user. The helper
// refuses such requests too; this holds even if it didn't.
void require_tailnet_host(const http::Request& req, const state::AppState& state) {
  const std::string name = state.net->with([](const net::Net& n) { return n.status.name.value_or(""); });
  const auto host = req.header("host");
  if (host && tailnet_host(*host, name)) return;
  const std::string device = log_safe(req.header("x-forwarded-for").value_or(""));
  http::refusal_log().warn(k_component, "refused a relayed request for another site's name", "device", device,
                           {{"host", log_safe(host.value_or(""))}, {"path", log_safe(req.path())}, {"device", device}});
  throw http::ApiError(421, "wrong_host",
                       "This isn't Tavernel's address: open Tavernel at its own name on your tailnet.");
}

}  // namespace

bool is_local(const http::Request& req) {
  if (!loopback_peer(req.peer())) return false;
  const auto host = req.header("host");
  if (!host || !is_visible_ascii(*host) || !loopback_host(*host)) return false;
  if (const auto origin = req.header("origin"); origin && is_visible_ascii(*origin) && !loopback_origin(*origin)) {
    return false;
  }
  for (const auto name : k_relay_headers) {
    if (req.headers().contains(name)) return false;
  }
  return true;
}

boost::asio::awaitable<http::Response> require_login(http::Request& req, const http::Handler& next) {
  const state::AppState& state = req.state<state::AppState>();
  if (cross_site_change(req)) {
    const std::string origin = log_safe(req.header("origin").value_or(""));
    http::refusal_log().warn(k_component, "refused a change requested by another site's page", "origin", origin,
                             {{"origin", origin}, {"path", log_safe(req.path())}});
    throw http::ApiError(403, "cross_site", "Changes can't be requested from another site's page.");
  }
  const bool relayed = relayed_by_our_helper(req, state);
  // (A connection handed over was held to the relay's own rule at each request.)
  if (relayed && req.handed_over<HandoffRecord>() == nullptr) require_tailnet_host(req, state);
  if (state.config->auth.mode == morvel_core::config::AuthMode::none) {
    log::warn(k_component, "auth.mode = \"none\": request not authenticated (dev only)",
              {{"path", log_safe(req.path())}});
    req.set_identity(Identity{std::string(k_dev_login), "Dev mode", std::nullopt, AuthMode::none});
    co_return co_await next(req);
  }
  if (is_local(req)) {
    req.set_identity(local_identity());
    co_return co_await next(req);
  }
  // Only the helper this server started vouches for a caller's identity: it puts its run's secret
  // on every request it relays. Identity headers from anybody else are not believed.
  const auto caller = relayed ? relayed_caller(req, state) : std::nullopt;
  if (!caller) {
    throw http::ApiError(403, "not_signed_in",
                         fmt::format("No Tailscale identity on this request. Use the Tavernel iPhone app, or open "
                                     "Tavernel's {} address from a device signed in to your tailnet.",
                                     k_tailnet_domain));
  }
  const std::string& login = caller->login;
  RemoteVisit visit = visit_of(req.headers(), *caller);
  if (state.is_login_allowed(login)) {
    Identity identity{login, visit.name, caller->pic, AuthMode::tailscale};
    state.last_remote->with([&](std::optional<RemoteVisit>& slot) { slot = std::move(visit); });
    req.set_identity(std::move(identity));
    co_return co_await next(req);
  }
  state.last_denied->with([&](std::optional<RemoteVisit>& slot) { slot = std::move(visit); });
  // Logins and names come from the caller: escaped so they can never forge or split a log line.
  http::refusal_log().warn(k_component, "login not in auth.allowed_logins", "login", log_safe(login),
                           {{"login", log_safe(login)}});
  throw http::ApiError(403, "login_not_allowed",
                       login + " isn't allowed yet. On your computer, Tavernel asks whether to let it in: choose Allow.");
}

namespace {
http::Response visit_response(const std::optional<RemoteVisit>& visit) {
  return visit ? http::json(nlohmann::ordered_json(*visit)) : http::json(nlohmann::ordered_json(nullptr));
}
}  // namespace

boost::asio::awaitable<http::Response> last_remote(http::Request& req) {
  const auto& state = req.state<state::AppState>();
  co_return visit_response(state.last_remote->with([](const std::optional<RemoteVisit>& v) { return v; }));
}

boost::asio::awaitable<http::Response> last_denied(http::Request& req) {
  const auto& state = req.state<state::AppState>();
  co_return visit_response(state.last_denied->with([](const std::optional<RemoteVisit>& v) { return v; }));
}

}  // namespace morvel::auth
