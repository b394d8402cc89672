// Text order and folding for releases: natural comparison of names and accent-free search text.

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "morvel_core/releases.hpp"
#include "morvel_core/text.hpp"
#include "releases/folding.hpp"

namespace morvel_core::releases {
namespace {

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

// Full lower-casing of one character without context: one or two characters. In the root locale
// it differs from the simple one-to-one mapping only for U+0130 (capital I with dot above);
// capital sigma takes its final form only after a cased letter, which fold leaves to ICU.
struct LowerForm {
  std::array<char32_t, 2> c{};
  std::size_t n = 1;

  std::weak_ordering operator<=>(const LowerForm& o) const {
    for (std::size_t k = 0; k < n && k < o.n; ++k) {
      if (c[k] != o.c[k]) return c[k] <=> o.c[k];
    }
    return n <=> o.n;
  }
};

LowerForm lower_form(char32_t c) {
  if (c < 0x80) return {{(c >= U'A' && c <= U'Z') ? c - U'A' + U'a' : c, 0}, 1};
  if (c == U'\u0130') return {{U'i', U'\u0307'}, 2};
  return {{static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))), 0}, 1};
}

// The code point at i (U+FFFD for ill-formed bytes); i moves past it.
char32_t next_char(std::string_view s, std::int32_t& i) {
  const auto b = static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, static_cast<std::int32_t>(s.size()), c);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

bool is_digit_at(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// The run of ASCII digits starting at i, without its leading zeros; i moves past the run.
std::string_view digit_run(std::string_view s, std::int32_t& i) {
  auto start = static_cast<std::size_t>(i);
  auto end = start;
  while (is_digit_at(s, end)) ++end;
  i = static_cast<std::int32_t>(end);
  while (start < end && s[start] == '0') ++start;
  return s.substr(start, end - start);
}

}  // namespace

std::weak_ordering natural_cmp(std::string_view a, std::string_view b) {
  std::int32_t i = 0;
  std::int32_t j = 0;
  const auto a_size = static_cast<std::int32_t>(a.size());
  const auto b_size = static_cast<std::int32_t>(b.size());
  while (i < a_size && j < b_size) {
    if (is_digit_at(a, static_cast<std::size_t>(i)) && is_digit_at(b, static_cast<std::size_t>(j))) {
      const auto x = digit_run(a, i);
      const auto y = digit_run(b, j);
      if (x.size() != y.size()) return x.size() <=> y.size();
      if (const auto c = x.compare(y); c != 0) return c <=> 0;
      continue;
    }
    const auto x = lower_form(next_char(a, i));
    const auto y = lower_form(next_char(b, j));
    if (const auto c = x <=> y; c != 0) return c;
  }
  if ((i == a_size) == (j == b_size)) return std::weak_ordering::equivalent;
  return i == a_size ? std::weak_ordering::less : std::weak_ordering::greater;
}

std::string fold(std::string_view text) {
  std::string out;
  detail::fold_append(out, text);
  return out;
}

namespace detail {

void fold_append(std::string& out, std::string_view text) {
  // Capital sigma lower-cases by its context: such texts are lower-cased by ICU first.
  const bool sigma = text.find("\xCE\xA3") != std::string_view::npos;
  const std::string lowered = sigma ? text::to_lower(text) : std::string();
  const std::string_view src = sigma ? std::string_view(lowered) : text;

  out.reserve(out.size() + src.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(src.data());
  const auto size = static_cast<std::int32_t>(src.size());
  std::int32_t i = 0;
  while (i < size) {
    if (bytes[i] < 0x80) {
      // A run of ASCII: copied, then lower-cased in place.
      const auto start = static_cast<std::size_t>(i);
      while (i < size && bytes[i] < 0x80) ++i;
      const auto from = out.size();
      out.append(src, start, static_cast<std::size_t>(i) - start);
      for (auto k = from; k < out.size(); ++k) {
        if (out[k] >= 'A' && out[k] <= 'Z') out[k] = static_cast<char>(out[k] - 'A' + 'a');
      }
      continue;
    }
    UChar32 c = 0;
    U8_NEXT(bytes, i, size, c);
    if (c < 0) {
      text::append_utf8(out, U'\uFFFD');
    } else if (sigma) {
      text::append_utf8(out, plain_letter(static_cast<char32_t>(c)));
    } else {
      const auto lower = lower_form(static_cast<char32_t>(c));
      for (std::size_t k = 0; k < lower.n; ++k) text::append_utf8(out, plain_letter(lower.c[k]));
    }
  }
}

}  // namespace detail

}  // namespace morvel_core::releases
