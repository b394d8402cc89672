// The rules that work on texts alone: cleaning, the mix rule and the file-name guess.

#include <array>

#include "morvel_core/tags.hpp"
#include "morvel_core/text.hpp"

namespace morvel_core::tags {

namespace {

constexpr std::array<std::string_view, 7> mix_words{"mix", "remix", "edit", "dub", "version", "rework", "vip"};

// Compares whole words in lower case: "Club Edit" matches, "Remixed" does not.
bool has_mix_word(std::string_view inner) {
  const std::string lower = text::to_lower(inner);
  for (const auto word : text::split_whitespace(lower)) {
    for (const auto mix : mix_words) {
      if (word == mix) return true;
    }
  }
  return false;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_separator(char c) { return c == ' ' || c == ')' || c == '-' || c == '.' || c == '_'; }

}  // namespace

std::optional<std::string> clean(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view t = text::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::pair<std::string, std::string>> split_mix(std::string_view title) {
  const std::string_view t = text::trim_end(title);
  if (t.empty() || t.back() != ')') return std::nullopt;
  const std::string_view before = t.substr(0, t.size() - 1);
  // Tries the brackets from the last to the first, each time taking all text up to the final ')'.
  // In "Song (Remix (2020))" the inner "2020)" has no mix word, so the next bracket gives "Song"
  // and "Remix (2020)". At index 0 the search has to stop by hand, since open - 1 would wrap and
  // start again from the end.
  for (auto open = before.rfind('('); open != std::string_view::npos;
       open = open == 0 ? std::string_view::npos : before.rfind('(', open - 1)) {
    const std::string_view inner = text::trim(before.substr(open + 1));
    if (has_mix_word(inner)) {
      return std::pair{std::string(text::trim_end(before.substr(0, open))), std::string(inner)};
    }
  }
  return std::nullopt;
}

FileTags from_file_name(const std::filesystem::path& path) {
  FileTags t;
  const std::string stem = text::path_text(path.stem());
  std::string_view rest = stem;

  std::size_t digits = 0;
  while (digits < stem.size() && is_ascii_digit(stem[digits])) ++digits;
  // "07 - Song" gives track 7 and leaves "Song". Four digits, as in "1999 - Song", are taken as
  // part of the name, and so is a number with no separator or no text behind it. The limit of two
  // digits also keeps stoul in range.
  if (digits >= 1 && digits <= 2) {
    std::size_t after = digits;
    while (after < stem.size() && is_separator(stem[after])) ++after;
    if (after > digits && after < stem.size()) {
      t.track_no = static_cast<std::uint32_t>(std::stoul(stem.substr(0, digits)));
      rest = std::string_view(stem).substr(after);
    }
  }

  std::string used(rest);
  // Underscores count as spaces only when the whole stem has no real space. This has to precede
  // the search for " - ", so that "Artist_-_Title" is split too.
  if (stem.find(' ') == std::string::npos && stem.find('_') != std::string::npos) {
    for (char& c : used) {
      if (c == '_') c = ' ';
    }
  }

  // The first dash decides: "A - B - C" gives artist "A" and title "B - C". If either side is
  // blank, the whole text becomes the title.
  if (const auto dash = used.find(" - "); dash != std::string::npos) {
    const std::string_view artist = text::trim(std::string_view(used).substr(0, dash));
    const std::string_view title = text::trim(std::string_view(used).substr(dash + 3));
    if (!artist.empty() && !title.empty()) {
      t.artist = std::string(artist);
      t.title = std::string(title);
      return t;
    }
  }
  t.title = std::string(text::trim(used));
  return t;
}

}  // namespace morvel_core::tags
