#include "morvel_core/releases/parse.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <utility>

#include "morvel_core/text.hpp"

namespace morvel_core::releases {
namespace {

// Letters and digits in the wide sense: ASCII alphanumerics, and any code point that Unicode gives
// the Alphabetic property or a numeric category (Nd, Nl, No).
bool is_alphanumeric(char32_t c) {
  if (c < 0x80) {
    const char32_t lower = c | 0x20;
    return (c >= U'0' && c <= U'9') || (lower >= U'a' && lower <= U'z');
  }
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kFormatWords{{
    {"CD", "CD"},       {"LP", "LP"},       {"EP", "EP"},         {"WEB", "WEB"},           {"MP3", "MP3"},
    {"WAV", "WAV"},     {"AAC", "AAC"},     {"FLAC", "FLAC"},     {"AIFF", "AIFF"},         {"ALAC", "ALAC"},
    {"V0", "320"},      {"320", "320"},     {"320KBPS", "320"},   {"VINYL", "Vinyl"},       {"VINYLRIP", "Vinyl"},
    {"24BIT", "24bit"}, {"16BIT", "16bit"}, {"SINGLE", "Single"}, {"LOSSLESS", "Lossless"},
}};

// "2CD", "10CD": one or more ASCII digits and "CD".
bool is_disc_count(std::string_view w) {
  if (w.size() < 3 || !w.ends_with("CD")) return false;
  const auto digits = w.substr(0, w.size() - 2);
  return std::all_of(digits.begin(), digits.end(), is_ascii_digit);
}

// The tags and the year found so far; a later year replaces an earlier one.
struct Findings {
  std::vector<std::string> tags;
  std::optional<std::int32_t> year;

  void add_tag(std::string tag) {
    if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(std::move(tag));
  }
  // Takes the word as a year or a format tag; false when it is neither.
  bool take_year_or_tag(std::string_view word) {
    if (const auto y = as_year(word)) {
      year = *y;
      return true;
    }
    if (auto tag = format_tag(word)) {
      add_tag(std::move(*tag));
      return true;
    }
    return false;
  }
};

bool is_ep_or_lp(std::string_view tag) { return tag == "EP" || tag == "LP"; }

std::string join(const std::vector<std::string_view>& words, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += sep;
    out += words[i];
  }
  return out;
}

std::vector<std::string_view> split_on(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t at = s.find(sep); at != std::string_view::npos; at = s.find(sep, start)) {
    pieces.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  pieces.push_back(s.substr(start));
  return pieces;
}

// Underscores become spaces, en and em dashes become hyphens.
std::string normalise_separators(std::string_view s) {
  static constexpr std::string_view kEnDash = "\u2013", kEmDash = "\u2014";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      out += ' ';
    } else if (s.substr(i).starts_with(kEnDash) || s.substr(i).starts_with(kEmDash)) {
      out += '-';
      i += kEnDash.size() - 1;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Walks s with a depth counter, handing each group closed at depth 1 to on_group(content, rest) and
// returning the text outside the groups. Nested brackets stay in the group's content; an unclosed
// group is put back into the text with its opening bracket.
template <class OnGroup>
std::string take_groups(std::string_view s, char open, char close, OnGroup on_group) {
  std::string rest, buffer;
  size_t depth = 0;
  for (const char c : s) {
    if (c == open) {
      if (depth > 0) buffer += open;
      ++depth;
    } else if (c == close && depth > 0) {
      if (depth == 1) {
        on_group(buffer, rest);
        buffer.clear();
        depth = 0;
      } else {
        buffer += close;
        --depth;
      }
    } else {
      (depth > 0 ? buffer : rest) += c;
    }
  }
  if (depth > 0) {
    rest += open;
    rest += buffer;
  }
  return rest;
}

// Everything in square brackets is dropped; the years and format tags among its words are kept.
void read_square_group(std::string_view group, Findings& found) {
  std::u32string piece;
  for (const char32_t c : text::to_u32(group)) {
    if (is_alphanumeric(c)) {
      piece += c;
    } else {
      found.take_year_or_tag(text::to_utf8(piece));
      piece.clear();
    }
  }
  found.take_year_or_tag(text::to_utf8(piece));
}

// A parenthesis group holding a year, nothing, only format words or a label name is dropped;
// any other group stays in the text as it was written.
void read_paren_group(std::string_view group, std::string& rest, Findings& found) {
  const auto content = text::trim(group);
  if (const auto y = as_year(content)) {
    found.year = *y;
    return;
  }
  if (content.empty()) return;
  std::vector<std::string> tags;
  for (const auto word : text::split_whitespace(content)) {
    auto tag = format_tag(word);
    if (!tag) {
      tags.clear();
      break;
    }
    tags.push_back(std::move(*tag));
  }
  if (!tags.empty()) {
    for (auto& tag : tags) found.add_tag(std::move(tag));
    return;
  }
  const auto lower = text::to_lower(content);
  if (lower.find("records") != std::string::npos || lower.find("recordings") != std::string::npos) return;
  rest += '(';
  rest += group;
  rest += ')';
}

std::vector<std::string_view> split_parts(std::string_view text) {
  if (text.find(" - ") != std::string_view::npos) return split_on(text, " - ");
  if (text.find(' ') != std::string_view::npos && std::count(text.begin(), text.end(), '-') < 2) return {text};
  return split_on(text, "-");
}

// A part minus its trailing year and format words; none when nothing of it is left.
std::optional<std::string> read_part(std::string_view part, Findings& found) {
  part = text::trim(part);
  if (const auto y = as_year(part)) {
    found.year = *y;
    return std::nullopt;
  }
  auto words = text::split_whitespace(part);
  while (words.size() > 1) {
    const auto last = words.back();
    if (auto tag = format_tag(last); tag && !is_ep_or_lp(*tag)) {
      found.add_tag(std::move(*tag));
    } else if (const auto y = as_year(last)) {
      found.year = *y;
    } else {
      break;
    }
    words.pop_back();
  }
  if (words.size() == 1) {
    if (auto tag = format_tag(words.front()); tag && !is_ep_or_lp(*tag)) {
      found.add_tag(std::move(*tag));
      return std::nullopt;
    }
  }
  auto kept = join(words, " ");
  if (kept.empty()) return std::nullopt;
  return kept;
}

}  // namespace

std::optional<std::string> format_tag(std::string_view word) {
  const auto cps = text::to_u32(word);
  size_t begin = 0, end = cps.size();
  while (begin < end && !is_alphanumeric(cps[begin])) ++begin;
  while (end > begin && !is_alphanumeric(cps[end - 1])) --end;
  if (begin == end) return std::nullopt;
  const auto upper = text::ascii_upper(text::to_utf8(std::u32string_view(cps).substr(begin, end - begin)));
  for (const auto& [key, tag] : kFormatWords) {
    if (upper == key) return std::string(tag);
  }
  if (is_disc_count(upper)) return upper;
  return std::nullopt;
}

std::optional<std::int32_t> as_year(std::string_view s) {
  const auto t = text::trim(s);
  if (t.size() != 4 || !(t.starts_with("19") || t.starts_with("20"))) return std::nullopt;
  if (!std::all_of(t.begin(), t.end(), is_ascii_digit)) return std::nullopt;
  return (t[0] - '0') * 1000 + (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
}

std::string various(std::string_view artist) {
  const auto lower = text::to_lower(artist);
  for (const std::string_view form : {"va", "v/a", "v.a.", "various", "various artists"}) {
    if (lower == form) return "Various Artists";
  }
  return std::string(artist);
}

ParsedName parse_release_name(std::string_view raw_name) {
  const std::string name = text::lossy_utf8(raw_name);
  Findings found;

  std::vector<std::string> square_groups;
  const auto main = take_groups(normalise_separators(name), '[', ']',
                                [&](const std::string& group, std::string&) { square_groups.push_back(group); });
  for (const auto& group : square_groups) read_square_group(group, found);

  const auto outside = take_groups(
      main, '(', ')', [&](const std::string& group, std::string& rest) { read_paren_group(group, rest, found); });
  const auto collapsed = join(text::split_whitespace(outside), " ");

  std::vector<std::string> kept;
  for (const auto part : split_parts(collapsed)) {
    if (auto k = read_part(part, found)) kept.push_back(std::move(*k));
  }

  ParsedName parsed;
  if (kept.empty()) {
    parsed.title = std::string(text::trim(name));
  } else if (kept.size() == 1) {
    parsed.title = std::move(kept.front());
  } else {
    parsed.artist = various(kept.front());
    const std::vector<std::string_view> rest(kept.begin() + 1, kept.end());
    parsed.title = join(rest, " - ");
  }
  parsed.tags = std::move(found.tags);
  parsed.year = found.year;
  return parsed;
}

}  // namespace morvel_core::releases
