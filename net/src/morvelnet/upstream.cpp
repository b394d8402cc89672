/*
 * Turns an upstream URL into the loopback endpoints to connect to and a path prefix, or throws
 * with the reason. The checks run from scheme to user name, query, port and host, so a URL with
 * several problems reports the first of these. No name is looked up: "localhost" is matched as
 * text and mapped to fixed addresses, so name resolution can't lead off this computer.
 */
#include "morvelnet/upstream.hpp"

#include <charconv>

#include <boost/url/parse.hpp>

namespace morvelnet {
namespace {

namespace ip = boost::asio::ip;

constexpr const char* k_not_local = "the host must be on this computer (127.0.0.0/8, [::1] or localhost)";

// Folds A to Z only, independent of the locale; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

Upstream parse_upstream(const std::string& url) {
  const auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) throw UpstreamError("not a URL: " + parsed.error().message());
  const auto& u = *parsed;
  if (!iequals(u.scheme(), "http")) {
    throw UpstreamError("the scheme must be http, not \"" + std::string(u.scheme()) + "\"");
  }
  if (u.has_userinfo()) throw UpstreamError("a user name or password isn't allowed");
  if (u.has_query() || u.has_fragment()) throw UpstreamError("a query or fragment isn't allowed");

  std::uint16_t port = 80;
  if (u.has_port()) {
    const std::string_view p = u.port();
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    // from_chars stops at the first non-digit, so "80x" leaves end short of the text's end and is
    // refused. The range is checked before the cast, which would turn 65537 into 1.
    if (p.empty() || ec != std::errc() || end != p.data() + p.size() || value == 0 || value > 65535) {
      throw UpstreamError("bad port \"" + std::string(p) + "\"");
    }
    port = static_cast<std::uint16_t>(value);
  }

  Upstream up;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4: {
      const auto v4 = ip::make_address_v4(u.host_ipv4_address().to_bytes());
      if ((v4.to_uint() >> 24) != 127) throw UpstreamError(k_not_local);
      up.endpoints.emplace_back(v4, port);
      break;
    }
    case boost::urls::host_type::ipv6: {
      const auto v6 = ip::make_address_v6(u.host_ipv6_address().to_bytes());
      if (v6 != ip::address_v6::loopback()) throw UpstreamError(k_not_local);
      up.endpoints.emplace_back(v6, port);
      break;
    }
    case boost::urls::host_type::name:
      if (!iequals(u.encoded_host(), "localhost")) throw UpstreamError(k_not_local);
      // The order matters, as endpoints are tried in turn: IPv4 first, then IPv6.
      up.endpoints.emplace_back(ip::address_v4::loopback(), port);
      up.endpoints.emplace_back(ip::address_v6::loopback(), port);
      break;
    default:
      throw UpstreamError(k_not_local);
  }
  up.base_path = std::string(u.encoded_path());
  // A bare "/" counts as no prefix; otherwise joining it to "/x" would give "//x".
  if (up.base_path == "/") up.base_path.clear();
  return up;
}

}  // namespace morvelnet
