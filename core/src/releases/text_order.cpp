// Text order and folding for releases: natural comparison of names and accent-free search text.

#include <algorithm>
#include <compare>
#include <string>
#include <string_view>

#include "morvel_core/releases.hpp"
#include "morvel_core/text.hpp"

namespace morvel_core::releases {
namespace {

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// The plain letter that fold puts in place of a lower-case accented letter, or the letter itself.
char32_t plain_letter(char32_t c) {
  switch (c) {
    case U'\u00E0': case U'\u00E1': case U'\u00E2': case U'\u00E3': case U'\u00E4': case U'\u00E5':
    case U'\u0101':
      return U'a';
    case U'\u00E7':
      return U'c';
    case U'\u00E8': case U'\u00E9': case U'\u00EA': case U'\u00EB': case U'\u0113':
      return U'e';
    case U'\u00EC': case U'\u00ED': case U'\u00EE': case U'\u00EF':
      return U'i';
    case U'\u00F1':
      return U'n';
    case U'\u00F2': case U'\u00F3': case U'\u00F4': case U'\u00F5': case U'\u00F6': case U'\u00F8':
      return U'o';
    case U'\u00F9': case U'\u00FA': case U'\u00FB': case U'\u00FC':
      return U'u';
    case U'\u00FD': case U'\u00FF':
      return U'y';
    case U'\u015F': case U'\u0161': case U'\u0219':
      return U's';
    case U'\u0163': case U'\u021B':
      return U't';
    default:
      return c;
  }
}

// The full lower-case form of one character (one or more characters).
std::u32string lower_form(char32_t c) {
  if (c < 0x80) {
    return std::u32string(1, (c >= U'A' && c <= U'Z') ? c - U'A' + U'a' : c);
  }
  std::string utf8;
  text::append_utf8(utf8, c);
  return text::to_u32(text::to_lower(utf8));
}

// The run of ASCII digits starting at i, without its leading zeros; i moves past the run.
std::u32string_view digit_run(std::u32string_view s, size_t& i) {
  const size_t start = i;
  while (i < s.size() && is_ascii_digit(s[i])) ++i;
  auto run = s.substr(start, i - start);
  while (run.size() > 0 && run.front() == U'0') run.remove_prefix(1);
  return run;
}

}  // namespace

std::weak_ordering natural_cmp(std::string_view a_text, std::string_view b_text) {
  const std::u32string a = text::to_u32(a_text);
  const std::u32string b = text::to_u32(b_text);
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_ascii_digit(a[i]) && is_ascii_digit(b[j])) {
      const auto x = digit_run(a, i);
      const auto y = digit_run(b, j);
      if (x.size() != y.size()) return x.size() <=> y.size();
      if (const auto c = x.compare(y); c != 0) return c <=> 0;
      continue;
    }
    const auto x = lower_form(a[i++]);
    const auto y = lower_form(b[j++]);
    if (const auto c = x.compare(y); c != 0) return c <=> 0;
  }
  return (a.size() - i == 0) == (b.size() - j == 0) ? std::weak_ordering::equivalent
         : i == a.size()                             ? std::weak_ordering::less
                                                     : std::weak_ordering::greater;
}

std::string fold(std::string_view text) {
  if (is_ascii(text)) return text::ascii_lower(text);
  std::string out;
  out.reserve(text.size());
  for (const char32_t c : text::to_u32(text::to_lower(text))) text::append_utf8(out, plain_letter(c));
  return out;
}

}  // namespace morvel_core::releases
