// Album-search clashes: Album tags that a search for another code or energy level would find.

#include <fmt/format.h>

#include "morvel_core/taxonomy/taxonomy.hpp"
#include "words.hpp"

namespace morvel_core::taxonomy {
namespace {

struct Entry {
  std::size_t code;  // position in the code list
  int level;
  std::string tag;
  std::string lower_tag;
};

}  // namespace

std::vector<std::string> Taxonomy::search_clashes() const {
  std::vector<std::string> codes;
  for (const Genre& g : genres_) {
    codes.push_back(g.code);
    for (const Style& s : g.styles) codes.push_back(fmt::format("{}.{}", g.code, s.code));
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

  std::vector<std::string> messages;
  for (std::size_t c = 0; c < codes.size(); ++c) {
    const std::string& code = codes[c];
    const auto found = resolve(code);
    if (!found || !found->genre->family) continue;
    const Family* family = family_named(*found->genre->family);
    if (family == nullptr) continue;
    const std::string search = fmt::format("{:02} {}", family->number, code);
    const std::string needle = detail::lower(search);
    const bool genre_code = code.find('.') == std::string::npos;
    const std::string own_styles = code + ".";
    for (const Entry& e : entries) {
      const std::string& other = codes[e.code];
      if (e.code == c || other == code) continue;
      if (genre_code && other.starts_with(own_styles)) continue;
      if (e.lower_tag.find(needle) != std::string::npos) {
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
