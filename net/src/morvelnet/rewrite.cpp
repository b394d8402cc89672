#include "morvelnet/rewrite.hpp"

#include <vector>

#include "morvelnet/header_value.hpp"
#include "morvelnet/text.hpp"

namespace morvelnet {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The comma-separated members of every field of that name, trimmed, empty ones kept.
std::vector<std::string_view> list_members(const http::fields& fields, http::field name) {
  std::vector<std::string_view> out;
  for (auto [it, end] = fields.equal_range(name); it != end; ++it) {
    std::string_view v = it->value();
    for (;;) {
      const auto comma = v.find(',');
      out.push_back(trim(v.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return boost::beast::iequals(a, b); }

constexpr std::string_view k_identity_headers[] = {"Tailscale-User-Login", "Tailscale-User-Name",
                                                   "Tailscale-User-Profile-Pic", "Tailscale-Funnel-Request"};

}  // namespace

std::optional<std::string> framing_problem(const http::request_header<>& head) {
  const bool has_te = head.count(http::field::transfer_encoding) > 0;
  const bool has_cl = head.count(http::field::content_length) > 0;
  if (has_te && has_cl) return "Content-Length with Transfer-Encoding";
  if (has_te) {
    const auto codings = list_members(head, http::field::transfer_encoding);
    if (codings.size() != 1 || !iequals(codings.front(), "chunked")) return "a Transfer-Encoding other than chunked";
  }
  if (has_cl) {
    const auto values = list_members(head, http::field::content_length);
    for (const auto v : values) {
      if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string_view::npos) {
        return "a bad Content-Length";
      }
      if (v != values.front()) return "conflicting Content-Length values";
    }
  }
  const auto hosts = head.count(http::field::host);
  if (hosts > 1) return "more than one Host";
  if (hosts == 0 && head.version() >= 11) return "no Host";
  const std::string_view target = head.target();
  const bool star = target == "*" && head.method() == http::verb::options;
  if (!star && !target.starts_with('/')) return "a target that isn't a path";
  return std::nullopt;
}

void strip_hop_by_hop(http::fields& fields) {
  // Names listed in Connection are hop-by-hop too, except Host: a caller can't take it away.
  std::vector<std::string> named;
  for (const auto name : list_members(fields, http::field::connection)) {
    if (!name.empty() && !iequals(name, "host")) named.emplace_back(name);
  }
  for (const auto& name : named) fields.erase(name);
  for (const auto f : {http::field::connection, http::field::proxy_connection, http::field::keep_alive,
                       http::field::proxy_authenticate, http::field::proxy_authorization, http::field::te,
                       http::field::trailer, http::field::transfer_encoding, http::field::upgrade}) {
    fields.erase(f);
  }
}

std::string join_target(std::string_view base_path, std::string_view target) {
  if (base_path.empty() || target == "*") return std::string(target);
  const auto q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q);
  std::string out(base_path);
  if (out.ends_with('/') && path.starts_with('/')) {
    out.append(path.substr(1));
  } else if (!out.ends_with('/') && !path.starts_with('/')) {
    out += '/';
    out.append(path);
  } else {
    out.append(path);
  }
  out.append(query);
  return out;
}

void rewrite(http::fields& fields, const RewriteInput& in) {
  fields.erase(http::field::forwarded);
  fields.erase("X-Forwarded-For");
  fields.erase("X-Forwarded-Host");
  fields.erase("X-Forwarded-Proto");
  const std::string host(fields[http::field::host]);
  fields.set("X-Forwarded-For", in.caller.to_string());
  fields.set("X-Forwarded-Host", host);
  fields.set("X-Forwarded-Proto", in.tls ? "https" : "http");

  for (const auto name : k_identity_headers) fields.erase(name);
  if (in.identity) {
    fields.set("Tailscale-User-Login", header_value(in.identity->login));
    fields.set("Tailscale-User-Name", header_value(in.identity->name));
    // The picture's address comes from the tailnet's user data: only a plain visible-ASCII value
    // is passed on, so it can never break the request.
    if (!in.identity->pic.empty() && is_visible_ascii(in.identity->pic)) {
      fields.set("Tailscale-User-Profile-Pic", in.identity->pic);
    }
  }

  fields.erase(k_secret_header);
  if (!in.secret.empty()) fields.set(k_secret_header, in.secret);
}

}  // namespace morvelnet
