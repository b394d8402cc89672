/*
 * Judges and cleans text taken from request headers. header_value checks the bytes, trims, decodes
 * encoded words through decode_q and hands the result to without_controls; a word it can't decode
 * makes it return the trimmed text instead. tailnet_host and handed_over_host first cut the port
 * off with host_part, whose empty result means refusal, while loopback_host splits its text
 * itself. The functions share no state, so they can be called in any order.
 */
#include "auth/header_text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <fmt/format.h>

#include "morvel_core/escape.hpp"
#include "morvel_core/text.hpp"

namespace morvel::auth {
namespace {

constexpr std::string_view k_encoded_prefix = "=?utf-8?q?";
constexpr std::string_view k_encoded_suffix = "?=";

// The result is a view into the caller's text and lives no longer than that text; blanks alone
// give an empty view.
std::string_view trim_ascii(std::string_view s) {
  const auto is_ws = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of a "Q" encoded text; none when an escape is not hexadecimal.
std::optional<std::string> decode_q(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=') {
      // Two hexadecimal digits, or one where the text ends after it.
      const std::string_view digits = encoded.substr(i + 1, 2);
      // Reached when "=" is the last byte: substr at the very end of a text is valid and gives an
      // empty view.
      if (digits.empty()) return std::nullopt;
      int value = 0;
      for (const char d : digits) {
        const int v = hex_digit(d);
        if (v < 0) return std::nullopt;
        // Two digits give at most 255, so the value fits one byte: "=E9" is 14 * 16 + 9 = 233.
        value = value * 16 + v;
      }
      out += static_cast<char>(value);
      i += digits.size();
    } else {
      out += c;
    }
  }
  return out;
}

bool is_ipv4_loopback(const std::string& host) {
  in_addr addr{};
  if (::inet_pton(AF_INET, host.c_str(), &addr) != 1) return false;
  return (ntohl(addr.s_addr) >> 24) == 127;
}

bool is_ipv6_loopback(const std::string& host) {
  in6_addr addr{};
  if (::inet_pton(AF_INET6, host.c_str(), &addr) != 1) return false;
  return IN6_IS_ADDR_LOOPBACK(&addr);
}

}  // namespace

std::string without_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t c : morvel_core::text::to_u32(text)) {
    // Tested on decoded characters, not bytes: 0x80 to 0x9f also occur as continuation bytes
    // inside ordinary UTF-8 letters, which must survive.
    const bool control = c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029;
    morvel_core::text::append_utf8(out, control ? U'\uFFFD' : c);
  }
  return out;
}

bool is_visible_ascii(std::string_view value) {
  for (const char ch : value) {
    // Where char is signed, bytes from 0x80 up are negative; the cast makes them compare as 128 to
    // 255.
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

std::optional<std::string> header_value(std::string_view raw) {
  if (!is_visible_ascii(raw)) return std::nullopt;
  const std::string_view value = trim_ascii(raw);
  if (value.empty()) return std::nullopt;
  // A run of encoded words separated by white space (a long or accented name gives several): their
  // bytes are joined before the UTF-8 check, since one character may not be split across words but
  // a sender may have done so anyway. Anything else is taken as it is.
  std::string decoded;
  std::string_view rest = value;
  while (!rest.empty()) {
    const std::size_t end = rest.find_first_of(" \t");
    const std::string_view word = rest.substr(0, end);
    // The length test keeps prefix and suffix from sharing a "?": "=?utf-8?q?=" has 11 bytes,
    // starts and ends as required, and would make the length passed to decode_q wrap below zero.
    const bool encoded = word.size() >= k_encoded_prefix.size() + k_encoded_suffix.size() &&
                         morvel_core::text::iequals_ascii(word.substr(0, k_encoded_prefix.size()), k_encoded_prefix) &&
                         word.ends_with(k_encoded_suffix);
    // One plain word leaves the whole value undecoded, including encoded words already read before
    // it.
    if (!encoded) return std::string(value);
    const std::optional<std::string> bytes =
        decode_q(word.substr(k_encoded_prefix.size(), word.size() - k_encoded_prefix.size() - k_encoded_suffix.size()));
    if (!bytes) return std::string(value);
    decoded += *bytes;
    rest = end == std::string_view::npos ? std::string_view() : trim_ascii(rest.substr(end));
  }
  if (!morvel_core::text::is_valid_utf8(decoded)) return std::string(value);
  if (decoded.empty()) return std::nullopt;
  return without_controls(decoded);
}

namespace {

std::string_view host_part(std::string_view host) {
  // The port, when there is one, comes after the last colon that is not inside brackets.
  const auto close = host.rfind(']');
  const auto colon = host.rfind(':');
  // In "[::1]:8686" the last colon follows the bracket and starts a port; in "[::1]" it lies
  // inside the address, so nothing is cut.
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    const std::string_view port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return {};
    host = host.substr(0, colon);
  }
  return host;
}

}  // namespace

bool tailnet_host(std::string_view host, std::string_view full_name) {
  std::string_view h = host_part(host);
  if (h.empty()) return false;
  // An address can't be a name that was made to point here: the page that sent it was served from
  // that address itself.
  if (h.front() == '[') {
    in6_addr addr{};
    // The test of the last character comes first for a reason: a lone "[" fails it, so size() - 2
    // is never computed on a text shorter than two.
    return h.back() == ']' && ::inet_pton(AF_INET6, std::string(h.substr(1, h.size() - 2)).c_str(), &addr) == 1;
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, std::string(h).c_str(), &v4) == 1) return true;
  if (h.ends_with('.')) h.remove_suffix(1);
  if (full_name.ends_with('.')) full_name.remove_suffix(1);
  // With no node name known, only the addresses above can pass. Without this line a Host of ".",
  // by now empty, would be compared with an empty name.
  if (full_name.empty()) return false;
  // "box.example.ts.net" gives "box"; a name without a dot is its own short name.
  const std::string_view short_name = full_name.substr(0, full_name.find('.'));
  return morvel_core::text::iequals_ascii(h, full_name) || morvel_core::text::iequals_ascii(h, short_name);
}

bool handed_over_host(std::string_view host, const std::vector<std::string>& hosts) {
  const std::string_view h = host_part(host);
  if (h.empty()) return false;
  std::string name;
  if (h.front() == '[') {
    in6_addr addr{};
    char text[INET6_ADDRSTRLEN] = {};
    // Parsing and printing the address again brings different spellings to one form, so
    // "[0:0:0:0:0:0:0:1]" is looked up as "[::1]".
    if (h.size() < 2 || h.back() != ']' || ::inet_pton(AF_INET6, std::string(h.substr(1, h.size() - 2)).c_str(), &addr) != 1 ||
        ::inet_ntop(AF_INET6, &addr, text, sizeof text) == nullptr) {
      return false;
    }
    name = "[" + std::string(text) + "]";
  } else {
    name = morvel_core::text::ascii_lower(h.ends_with('.') ? h.substr(0, h.size() - 1) : h);
  }
  return std::find(hosts.begin(), hosts.end(), name) != hosts.end();
}

bool loopback_host(std::string_view text) {
  std::string_view host;
  if (!text.empty() && text.front() == '[') {
    const std::string_view rest = text.substr(1);
    host = rest.substr(0, rest.find(']'));
  } else {
    // Takes "localhost" from "localhost:8686". Unlike in host_part, what follows the colon isn't
    // examined.
    const std::size_t colon = text.rfind(':');
    host = colon == std::string_view::npos ? text : text.substr(0, colon);
  }
  if (host.empty()) return false;
  if (morvel_core::text::iequals_ascii(host, "localhost")) return true;
  const std::string h(host);
  return is_ipv4_loopback(h) || is_ipv6_loopback(h);
}

std::string log_safe(std::string_view value) { return morvel_core::text::escape(value); }

}  // namespace morvel::auth
