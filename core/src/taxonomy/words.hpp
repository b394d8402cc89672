#pragma once
// Word splitting and lower-casing for the hot paths of Album and Comment reading: ASCII is
// handled inline, anything else goes through the Unicode helpers.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "morvel_core/text.hpp"

namespace morvel_core::taxonomy::detail {

// The length of the UTF-8 sequence at s[i] and whether it is Unicode white space. An ill-formed
// sequence counts as one byte of non-space.
inline bool space_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b < 0x80) return b == ' ' || (b >= 0x09 && b <= 0x0d);
  std::size_t n = 0;
  char32_t c = 0;
  if ((b & 0xe0) == 0xc0) {
    n = 2;
    c = b & 0x1f;
  } else if ((b & 0xf0) == 0xe0) {
    n = 3;
    c = b & 0x0f;
  } else if ((b & 0xf8) == 0xf0) {
    n = 4;
    c = b & 0x07;
  } else {
    return false;
  }
  if (i + n > s.size()) return false;
  for (std::size_t k = 1; k < n; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xc0) != 0x80) return false;
    c = (c << 6) | (cb & 0x3f);
  }
  len = n;
  return text::is_space(c);
}

// Successive words of a text separated by runs of Unicode white space.
class Words {
 public:
  explicit Words(std::string_view s) : s_(s) {}

  std::optional<std::string_view> next() {
    std::size_t len = 0;
    while (pos_ < s_.size() && space_at(s_, pos_, len)) pos_ += len;
    if (pos_ >= s_.size()) return std::nullopt;
    const std::size_t start = pos_;
    while (pos_ < s_.size() && !space_at(s_, pos_, len)) pos_ += len;
    return s_.substr(start, pos_ - start);
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

inline bool is_ascii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Full Unicode lower case, with an ASCII fast path.
inline std::string lower(std::string_view s) { return is_ascii(s) ? text::ascii_lower(s) : text::to_lower(s); }

}  // namespace morvel_core::taxonomy::detail
