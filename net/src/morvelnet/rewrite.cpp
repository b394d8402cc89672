/*
 * Checks that a request head can be read in only one way, builds the target sent upstream, and
 * replaces the headers that say who is calling. framing_problem only reads the head and names the
 * first problem it finds, while rewrite changes the fields in place. rewrite doesn't check the
 * length of the login or display name, so carries has to be asked before it.
 */
#include "morvelnet/rewrite.hpp"

#include <vector>

#include "morvel_http1/message.hpp"
#include "morvelnet/header_value.hpp"
#include "morvelnet/text.hpp"

namespace morvelnet {
namespace {

namespace http1 = morvel::http1;

bool iequals(std::string_view a, std::string_view b) { return boost::beast::iequals(a, b); }

// All four are erased from each request; the last is never set again.
constexpr std::string_view k_identity_headers[] = {"Tailscale-User-Login", "Tailscale-User-Name",
                                                   "Tailscale-User-Profile-Pic", "Tailscale-Funnel-Request"};

}  // namespace

std::optional<std::string> framing_problem(const http::request_header<>& head) {
  const bool has_te = head.count(http::field::transfer_encoding) > 0;
  const bool has_cl = head.count(http::field::content_length) > 0;
  // The two headers could put the end of the body in different places.
  if (has_te && has_cl) return "Content-Length with Transfer-Encoding";
  if (has_te) {
    const auto codings = http1::list_members(head, http::field::transfer_encoding);
    if (codings.size() != 1 || !iequals(codings.front(), "chunked")) return "a Transfer-Encoding other than chunked";
  }
  if (has_cl) {
    const auto values = http1::list_members(head, http::field::content_length);
    for (const auto v : values) {
      // Eighteen digits always fit in 64 bits, so a value that passes can't overflow there.
      if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string_view::npos) {
        return "a bad Content-Length";
      }
      // Compared as text, so 5 and 05 conflict.
      if (v != values.front()) return "conflicting Content-Length values";
    }
  }
  const auto hosts = head.count(http::field::host);
  if (hosts > 1) return "more than one Host";
  // HTTP/1.0 may leave Host out.
  if (hosts == 0 && head.version() >= 11) return "no Host";
  const std::string_view target = head.target();
  const bool star = target == "*" && head.method() == http::verb::options;
  if (!star && !target.starts_with('/')) return "a target that isn't a path";
  return std::nullopt;
}

std::string join_target(std::string_view base_path, std::string_view target) {
  if (base_path.empty() || target == "*") return std::string(target);
  const auto q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q);
  std::string out(base_path);
  // Exactly one slash ends up at the seam: /app/ or /app with /x?y=1 both give /app/x?y=1.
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

bool carries(const Identity& identity) {
  // Measured after header_value, the form rewrite sends, since that may differ in length from the
  // raw name.
  return header_value(identity.login).size() <= k_identity_value_limit &&
         header_value(identity.name).size() <= k_identity_value_limit;
}

void rewrite(http::fields& fields, const RewriteInput& in) {
  fields.erase(http::field::forwarded);
  fields.erase("X-Forwarded-For");
  fields.erase("X-Forwarded-Host");
  fields.erase("X-Forwarded-Proto");
  // Empty when an HTTP/1.0 request has no Host.
  const std::string host(fields[http::field::host]);
  fields.set("X-Forwarded-For", in.caller.to_string());
  fields.set("X-Forwarded-Host", host);
  fields.set("X-Forwarded-Proto", in.tls ? "https" : "http");

  // Erased even when no identity is known, so a caller's own claim never goes through.
  for (const auto name : k_identity_headers) fields.erase(name);
  if (in.identity) {
    fields.set("Tailscale-User-Login", header_value(in.identity->login));
    fields.set("Tailscale-User-Name", header_value(in.identity->name));
    // The picture's address comes from the tailnet's user data: only a plain visible-ASCII value
    // is passed on, so it can never break the request.
    if (!in.identity->pic.empty() && in.identity->pic.size() <= k_identity_value_limit &&
        is_visible_ascii(in.identity->pic)) {
      fields.set("Tailscale-User-Profile-Pic", in.identity->pic);
    }
  }

  // A caller's copies go even when there is no secret to send; the logout count travels only
  // beside the secret.
  fields.erase(k_secret_header);
  fields.erase(k_logouts_header);
  if (!in.secret.empty()) {
    fields.set(k_secret_header, in.secret);
    fields.set(k_logouts_header, std::to_string(in.logouts));
  }
}

}  // namespace morvelnet
