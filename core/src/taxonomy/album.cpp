// The Album-tag grammar and its reading against a taxonomy.

#include "morvel_core/taxonomy/album.hpp"

#include <fmt/format.h>

#include "morvel_core/taxonomy/taxonomy.hpp"
#include "words.hpp"

namespace morvel_core::taxonomy {
namespace {

// Converts between the text of an Album tag, such as "07 ABC E3 Name", and a genre code with an
// optional energy. parse_tag() judges the form alone, and the Taxonomy methods add the lookups.
// Reading tries the code as it stands, then the aliases, then a fixed set of old codes, and stops
// at the first that resolves; a well-formed tag with none comes back as foreign.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// 2 to 4 characters, each A-Z or 0-9.
bool is_code_part(std::string_view s) {
  if (s.size() < 2 || s.size() > 4) return false;
  for (const char c : s) {
    if (!((c >= 'A' && c <= 'Z') || is_digit(c))) return false;
  }
  return true;
}

bool is_code_word(std::string_view w) {
  const std::size_t dot = w.find('.');
  if (dot == std::string_view::npos) return is_code_part(w);
  // Splits at the first dot only, so "ABC.XY.Z" fails on the dot left in the second part, and
  // "ABC." on its empty one.
  return is_code_part(w.substr(0, dot)) && is_code_part(w.substr(dot + 1));
}

}  // namespace

std::optional<ParsedTag> parse_tag(std::string_view text) {
  detail::Words words(text);
  const auto family = words.next();
  const auto code = words.next();
  if (!family || !code) return std::nullopt;
  if (family->size() != 2 || !is_digit((*family)[0]) || !is_digit((*family)[1])) return std::nullopt;
  if (!is_code_word(*code)) return std::nullopt;
  const auto third = words.next();
  if (!third) return std::nullopt;

  ParsedTag tag;
  tag.code = std::string(*code);
  // "07" gives 0 * 10 + 7 = 7. read_album() goes by the code and does not compare this number with
  // the genre's family.
  tag.family = ((*family)[0] - '0') * 10 + ((*family)[1] - '0');
  const auto fourth = words.next();
  // With just three words the third is the name, even if it looks like an energy: "07 ABC E3" is
  // named "E3".
  if (!fourth) {
    tag.name = std::string(*third);
    return tag;
  }
  const bool energy_word = third->size() == 2 && (*third)[0] == 'E' && is_digit((*third)[1]);
  if (energy_word) {
    const int digit = (*third)[1] - '0';
    // E0 and E6 to E9 are still taken as the energy word but count as 0, so "07 ABC E7 Name" has
    // energy 0 and the name "Name".
    tag.energy = digit >= 1 && digit <= 5 ? digit : 0;
    tag.name = std::string(*fourth);
  } else {
    tag.name.reserve(text.size());
    tag.name.append(*third).append(" ").append(*fourth);
  }
  while (const auto word = words.next()) tag.name.append(" ").append(*word);
  return tag;
}

std::string render_album(std::string_view code, std::string_view name, int family, int energy) {
  std::string out;
  out.reserve(code.size() + name.size() + 8);
  fmt::format_to(std::back_inserter(out), "{:02} {}", family, code);
  // Energy 0 leaves the part out: "07 ABC Name".
  if (energy > 0) fmt::format_to(std::back_inserter(out), " E{}", energy);
  out.append(" ").append(name);
  return out;
}

std::optional<std::string> Taxonomy::album(std::string_view code, int energy) const {
  const auto found = resolve(code);
  if (!found) return std::nullopt;
  const Genre& g = *found->genre;
  if (!g.family) return std::nullopt;
  const Family* family = family_named(*g.family);
  if (family == nullptr) return std::nullopt;
  if (found->style == nullptr) return render_album(code, g.name, family->number, energy);
  return render_album(code, fmt::format("{} ({})", g.name, found->style->name), family->number, energy);
}

AlbumRead Taxonomy::read_album(std::string_view album_text) const {
  auto tag = parse_tag(album_text);
  if (!tag) return AlbumRead::not_tag();
  if (resolve(tag->code)) return AlbumRead::known(std::move(tag->code), {}, tag->energy);
  // An alias whose target doesn't resolve is passed over, and the old codes below get their turn.
  if (const auto alias = aliases_.find(tag->code); alias != aliases_.end() && resolve(alias->second)) {
    return AlbumRead::known(alias->second, {}, tag->energy);
  }

  // Codes from before the standard that still stand in older files.
  const std::string_view code = tag->code;
  const std::size_t dot = code.find('.');
  const bool has_style = dot != std::string_view::npos;
  const std::string_view g = code.substr(0, dot);
  const std::string_view s = has_style ? code.substr(dot + 1) : std::string_view();
  const std::string_view g2 = g == "HPH" ? "HIP" : g == "TOP" ? "POP" : g;

  std::optional<std::string> new_code;
  std::string_view implied;
  if (g == "EDT") {
    implied = "edit";
  } else if (g == "TLS" && has_style && s == "ACA") {
    implied = "acapella";
  } else if (has_style && s == "HHP") {
    new_code = std::string(g2);
    implied = "rap";
  } else if (g2 != g) {
    new_code = has_style ? fmt::format("{}.{}", g2, s) : std::string(g2);
  }

  std::vector<std::string> labels;
  // A label is implied only if this taxonomy has it.
  if (!implied.empty() && label(implied) != nullptr) labels.emplace_back(implied);
  if (new_code && resolve(*new_code)) return AlbumRead::known(std::move(*new_code), std::move(labels), tag->energy);
  return AlbumRead::foreign(std::move(tag->code), std::move(labels));
}

}  // namespace morvel_core::taxonomy
