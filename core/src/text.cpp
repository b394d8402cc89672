/*
 * Converts, classifies and trims UTF-8 text, with ICU supplying the Unicode rules. The scanning
 * functions step by code point, and ICU reports ill-formed input as a negative value: validation
 * fails on it, conversion writes U+FFFD, and trimming and splitting treat it as non-space. Offsets
 * are int32_t as in ICU, so a text's size must fit in one. Trimmed and split results point into
 * the argument, which must outlive them.
 */
#include "morvel_core/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace morvel_core::text {
namespace {

// Decodes the code point at s[i], advancing i; an ill-formed sequence gives a negative value and
// advances past the maximal subpart, as ICU's U8_NEXT does.
int32_t next_cp(std::string_view s, int32_t& i) {
  UChar32 c = 0;
  // U8_NEXT reads s[i] without checking it, so callers must keep i below the size.
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  return c;
}

std::string from_icu(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  int32_t i = 0;
  while (i < static_cast<int32_t>(bytes.size())) {
    if (next_cp(bytes, i) < 0) return false;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  int32_t i = 0;
  while (i < static_cast<int32_t>(bytes.size())) {
    const int32_t c = next_cp(bytes, i);
    // A replacement takes three bytes, so the result can outgrow the input: "a", the byte 0xFF and
    // "b" go from 3 bytes to 5.
    append_utf8(out, c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

// A native path is plain bytes and need not be UTF-8. The result is for showing, as a path with
// replaced bytes no longer names the file.
std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::string to_lower(std::string_view s) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps the result the same on every machine; Turkish rules, for one, would turn
  // "I" into a dotless "ı".
  u.toLower(icu::Locale::getRoot());
  return from_icu(u);
}

// For comparing, not for showing: folding turns "ß" into "ss", so "straße" and "STRASSE" come out
// equal, which lower-casing wouldn't achieve.
std::string case_fold(std::string_view s) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.foldCase(U_FOLD_CASE_DEFAULT);
  return from_icu(u);
}

// Bytes from 0x80 up are left alone, so UTF-8 sequences pass through whole.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Letters outside A to Z are compared byte for byte, so "É" and "é" differ.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }
bool is_letter(char32_t c) { return u_isalpha(static_cast<UChar32>(c)); }
// Digits of other scripts count too, so a digit's value can't be had by subtracting '0'.
bool is_digit(char32_t c) { return u_isdigit(static_cast<UChar32>(c)); }
bool is_alnum(char32_t c) { return is_letter(c) || is_digit(c); }

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  int32_t i = 0;
  while (i < static_cast<int32_t>(s.size())) {
    const int32_t c = next_cp(s, i);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values above U+10FFFF have no UTF-8 form.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = U'\uFFFD';
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+2013 goes this way: 0x2013 >> 12 is 2, giving 0xE2, and the two lower groups of six bits
    // give 0x80 and 0x93.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char32_t c : s) append_utf8(out, c);
  return out;
}

std::string_view trim_start(std::string_view s) {
  int32_t i = 0;
  while (i < static_cast<int32_t>(s.size())) {
    int32_t j = i;
    const int32_t c = next_cp(s, j);
    if (c < 0 || !is_space(static_cast<char32_t>(c))) break;
    i = j;
  }
  return s.substr(static_cast<size_t>(i));
}

std::string_view trim_end(std::string_view s) {
  int32_t end = static_cast<int32_t>(s.size());
  while (end > 0) {
    int32_t i = end;
    UChar32 c = 0;
    // Moves i back to the start of the character that ends at `end`. `end` itself follows only
    // once that character proves to be white space.
    U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, i, c);
    if (c < 0 || !is_space(static_cast<char32_t>(c))) break;
    end = i;
  }
  return s.substr(0, static_cast<size_t>(end));
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> words;
  int32_t i = 0;
  // The offset of the word being read, or -1 between words, so runs of spaces give no empty words:
  // " a  bc " gives "a" and "bc".
  int32_t start = -1;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    const int32_t at = i;
    const int32_t c = next_cp(s, i);
    const bool space = c >= 0 && is_space(static_cast<char32_t>(c));
    if (space) {
      if (start >= 0) words.push_back(s.substr(static_cast<size_t>(start), static_cast<size_t>(at - start)));
      start = -1;
    } else if (start < 0) {
      start = at;
    }
  }
  // A word that reaches the end of the text has no space after it to close it.
  if (start >= 0) words.push_back(s.substr(static_cast<size_t>(start)));
  return words;
}

}  // namespace morvel_core::text
