// Attribute values and file locations of the collection document.

#include <unicode/utf8.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "morvel_core/rekordbox.hpp"

namespace morvel_core::rekordbox {

namespace {

constexpr std::string_view k_replacement = "\xEF\xBF\xBD";  // U+FFFD

// The entity for a character that needs one inside a double-quoted attribute, or none.
constexpr std::string_view entity(unsigned char c) {
  switch (c) {
    case '&': return "&amp;";
    case '"': return "&quot;";
    case '\'': return "&apos;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '\n': return "&#10;";
    case '\t':
    case '\r': return " ";
    default: return {};
  }
}

// Whether the byte is copied as it is: printable ASCII other than the five markup characters,
// and DEL.
constexpr bool plain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '&' && c != '"' && c != '\'' && c != '<' && c != '>';
}

}  // namespace

void append_esc(std::string& out, std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    throw std::length_error("text too long for the collection document");
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    // Runs of plain ASCII are copied at once.
    int32_t run = i;
    while (run < length && plain(bytes[run])) ++run;
    if (run > i) {
      out.append(text.data() + i, static_cast<std::size_t>(run - i));
      i = run;
      continue;
    }
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      out += entity(c);  // markup characters, tab, line feed, carriage return; other controls vanish
      ++i;
      continue;
    }
    const int32_t start = i;
    UChar32 cp = 0;
    U8_NEXT(bytes, i, length, cp);
    if (cp < 0) {
      out += k_replacement;  // one for each maximal ill-formed subsequence
    } else if (cp != 0xFFFE && cp != 0xFFFF) {
      out.append(text.data() + start, static_cast<std::size_t>(i - start));
    }
  }
}

std::string esc(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_esc(out, text);
  return out;
}

std::string location(std::string_view path) {
  static constexpr char k_hex[] = "0123456789ABCDEF";
  std::string out = "file://localhost";
  out.reserve(out.size() + path.size() + path.size() / 4);
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '/' || c == '_' || c == '~';
    if (kept) {
      out += ch;
    } else {
      out += '%';
      out += k_hex[c >> 4];
      out += k_hex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace morvel_core::rekordbox
