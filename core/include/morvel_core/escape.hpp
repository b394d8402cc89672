#pragma once
// Text from outside (a tag, a file name, a request header, a helper's output) made safe to show in
// a message or a log line. Header-only, so that the tailnet helper uses it without linking the core.

#include <cstddef>
#include <string>
#include <string_view>

namespace morvel_core::text {

// The length of the well-formed UTF-8 sequence that starts at text[i], or 0 when the byte there
// does not start one (a stray continuation byte, an overlong form, a surrogate, a value past
// U+10FFFF, or a sequence cut short).
inline std::size_t utf8_sequence_length(std::string_view text, std::size_t i) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// How escape() shows its text.
struct EscapeForm {
  // Between double quotes, a double quote inside escaped as \" (a literal as messages quote it).
  bool quoted = false;
  // C0 control characters and DEL as the byte ("\x1b") instead of the character ("\u{1b}").
  bool controls_as_bytes = false;
};

// The text with backslashes doubled; line feed, carriage return and tab as \n, \r and \t; every
// other control character (C0, DEL, C1) and the line and paragraph separators (U+2028, U+2029) as
// \u{hex}; and each byte that is not part of well-formed UTF-8 as \xNN. Nothing that could end a
// line, drive a terminal or break a reader's decoding passes through; other characters stay.
inline std::string escape(std::string_view text, EscapeForm form = {}) {
  constexpr char digits[] = "0123456789abcdef";
  const auto byte_escape = [&](std::string& out, unsigned char b) {
    out += "\\x";
    out += digits[b >> 4];
    out += digits[b & 0xF];
  };
  const auto char_escape = [&](std::string& out, unsigned code) {
    out += "\\u{";
    bool any = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (code >> shift) & 0xF;
      if (d == 0 && !any && shift > 0) continue;
      any = true;
      out += digits[d];
    }
    out += '}';
  };
  std::string out;
  out.reserve(text.size() + (form.quoted ? 2 : 0));
  if (form.quoted) out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) {
      byte_escape(out, c);
      ++i;
      continue;
    }
    if (n == 1) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '"':
          out += form.quoted ? "\\\"" : "\"";
          break;
        default:
          if (c >= 0x20 && c != 0x7F) {
            out += static_cast<char>(c);
          } else if (form.controls_as_bytes) {
            byte_escape(out, c);
          } else {
            char_escape(out, c);
          }
      }
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      char_escape(out, static_cast<unsigned char>(text[i + 1]));  // C1 controls
    } else if (n == 3 && c == 0xE2 && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      char_escape(out, text[i + 2] == '\xA8' ? 0x2028 : 0x2029);  // line and paragraph separators
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  if (form.quoted) out += '"';
  return out;
}

}  // namespace morvel_core::text
