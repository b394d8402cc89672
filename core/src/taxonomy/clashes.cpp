// Album-search clashes: Album tags that a search for another code or energy level would find.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "morvel_core/taxonomy/taxonomy.hpp"
#include "words.hpp"

namespace morvel_core::taxonomy {
namespace {

// Up to the first 8 bytes of s, packed, for a quick unequal test before a full comparison.
std::uint64_t clash_head(std::string_view s) {
  std::uint64_t out = 0;
  std::memcpy(&out, s.data(), std::min<std::size_t>(s.size(), 8));
  return out;
}

std::uint64_t head_mask(std::size_t length) {
  return length >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * length)) - 1;
}

struct Entry {
  std::size_t code;  // position in the code list
  int level;
  std::string tag;
  std::string lower_tag;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Every place in the tags where two ASCII digits and a space start, in tag order: the only
// places a code search ("09 dnb") can match, since each starts that way. Kept flat with the
// packed bytes from there, so that the scan for each code stays in cache.
struct NumberStarts {
  std::vector<std::size_t> entry;
  std::vector<std::size_t> at;
  std::vector<std::uint64_t> head;

  explicit NumberStarts(const std::vector<Entry>& entries) {
    for (std::size_t e = 0; e < entries.size(); ++e) {
      const std::string_view s = entries[e].lower_tag;
      for (std::size_t i = 0; i + 2 < s.size(); ++i) {
        if (is_digit(s[i]) && is_digit(s[i + 1]) && s[i + 2] == ' ') {
          entry.push_back(e);
          at.push_back(i);
          head.push_back(clash_head(s.substr(i)));
        }
      }
    }
  }
};

}  // namespace

std::vector<std::string> Taxonomy::search_clashes() const {
  std::vector<std::string> codes;
  std::vector<std::size_t> genre_of;  // for each code, the position of its genre
  std::vector<bool> is_genre;
  for (std::size_t g = 0; g < genres_.size(); ++g) {
    codes.push_back(genres_[g].code);
    genre_of.push_back(g);
    is_genre.push_back(true);
    for (const Style& s : genres_[g].styles) {
      codes.push_back(fmt::format("{}.{}", genres_[g].code, s.code));
      genre_of.push_back(g);
      is_genre.push_back(false);
    }
  }

  std::vector<Entry> entries;
  entries.reserve(codes.size() * 6);
  for (std::size_t c = 0; c < codes.size(); ++c) {
    for (int level = 0; level <= 5; ++level) {
      if (auto tag = album(codes[c], level)) {
        std::string lower_tag = detail::lower(*tag);
        entries.push_back(Entry{c, level, std::move(*tag), std::move(lower_tag)});
      }
    }
  }

  const NumberStarts starts(entries);

  std::vector<std::string> messages;
  for (std::size_t c = 0; c < codes.size(); ++c) {
    const std::string& code = codes[c];
    const auto found = resolve(code);
    if (!found || !found->genre->family) continue;
    const Family* family = family_named(*found->genre->family);
    if (family == nullptr) continue;
    const std::string search = fmt::format("{:02} {}", family->number, code);
    const std::string needle = detail::lower(search);
    const std::uint64_t mask = head_mask(needle.size());
    const std::uint64_t needle_head = clash_head(needle) & mask;
    for (std::size_t i = 0; i < starts.entry.size(); ++i) {
      if ((starts.head[i] & mask) != needle_head) continue;
      const Entry& e = entries[starts.entry[i]];
      // Codes are unique and hold no ".", so "this code" and "this genre's own styles" are
      // positions: the entry's code, or any code of the same genre when this is a genre code.
      if (e.code == c || (is_genre[c] && genre_of[e.code] == genre_of[c])) continue;
      if (std::string_view(e.lower_tag).substr(starts.at[i], needle.size()) == needle) {
        messages.push_back(
            fmt::format("searching Album for \"{}\" would also find \"{}\". Pick another code.", search, e.tag));
        break;
      }
    }
  }
  for (int level = 1; level <= 5; ++level) {
    const std::string needle = fmt::format("e{}", level);
    for (const Entry& e : entries) {
      if (e.level != level && e.lower_tag.find(needle) != std::string::npos) {
        messages.push_back(fmt::format(
            "searching Album for E{} would also find \"{}\". Pick another code or name.", level, e.tag));
        break;
      }
    }
  }
  return messages;
}

}  // namespace morvel_core::taxonomy
