#pragma once
// The text rules of the authentication step that need no request: identity header values (trimmed,
// one RFC 2047 "Q" encoded word decoded), loopback host names, and the escaping that keeps what a
// caller sent from forging log lines.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvel::auth {

// True when every byte is visible ASCII (32 to 126) or a tab.
bool is_visible_ascii(std::string_view value);

// The value of an identity header as the step reads it: absent for a value with a byte outside
// visible ASCII and tab, trimmed, one "=?utf-8?q?...?=" encoded word decoded (left as it is when
// an escape is not hexadecimal or the bytes are not UTF-8; control characters it gives, such as a
// line break, replaced with U+FFFD), absent when nothing is left.
std::optional<std::string> header_value(std::string_view raw);

// The UTF-8 text with every control character (C0, DEL, C1) and line or paragraph separator
// replaced with U+FFFD.
std::string without_controls(std::string_view text);

// Whether the Host of a request relayed from the tailnet names this computer's node: its full name
// or its short name (any letter case, one trailing dot allowed), or an address (IPv4, or IPv6 in
// brackets: no page can make an address point elsewhere); with or without a port. Other names are
// what a page gets when it made its own name point at the node.
bool tailnet_host(std::string_view host, std::string_view full_name);

// Whether a Host value names one of `hosts` (lower case, no trailing dot, IPv6 in brackets in its
// usual form, as the helper's relay lists them for a connection it hands over): any letter case,
// one trailing dot allowed, an IPv6 address however it is written, with or without a port. The
// relay's own rule, so that a handed-over connection refuses exactly what the relay refuses.
bool handed_over_host(std::string_view host, const std::vector<std::string>& hosts);

// Whether a Host-style text ("localhost:8686", "[::1]:8686", "127.0.0.2") names the loopback host.
bool loopback_host(std::string_view host);

// The text with every control character (C0, DEL, C1), line or paragraph separator written as an
// escape ("\n", "\u{1b}"), bytes that are not UTF-8 as "\xNN" and backslashes doubled, so that a
// value from a request can never start a new log line or change the terminal.
std::string log_safe(std::string_view value);

}  // namespace morvel::auth
