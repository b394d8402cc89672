#pragma once
// Small byte-level text helpers: UTF-8 decoding that never throws, and visible-ASCII checks.

#include <cstddef>
#include <string>
#include <string_view>

namespace morvelnet {

// The length of the well-formed UTF-8 sequence that starts text[i], or 0 when the byte there does
// not start one (a stray continuation byte, an overlong form, a surrogate, a value past U+10FFFF, or
// a sequence cut short).
std::size_t utf8_length(std::string_view text, std::size_t i);

// The text with each byte that doesn't begin a well-formed UTF-8 sequence replaced by U+FFFD, as
// the status lines write it.
std::string valid_utf8(std::string_view text);

// True when every byte is printable ASCII (space to tilde).
bool is_visible_ascii(std::string_view text);

// The text made safe for one log line: control characters written as escapes ("\n", "\x1b",
// "\u{85}"), bytes that are not UTF-8 written as "\xNN", backslashes doubled.
std::string log_escape(std::string_view text);

}  // namespace morvelnet
