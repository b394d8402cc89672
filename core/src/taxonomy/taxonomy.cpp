// Lookups of a built taxonomy, and the build for loading.

#include "morvel_core/taxonomy/taxonomy.hpp"

#include <fmt/format.h>

#include "morvel_core/log.hpp"
#include "morvel_core/text.hpp"

namespace morvel_core::taxonomy {

// Fills the maps with positions in the vectors, not pointers. The vectors must be complete and in
// their final order by now, since a later insertion or sort would make the positions name other
// entries.
void Taxonomy::index() {
  // emplace keeps the first entry of a text, as the lookups' "first such" rule asks.
  genre_by_code_.reserve(genres_.size());
  for (std::size_t g = 0; g < genres_.size(); ++g) {
    genre_by_code_.emplace(genres_[g].code, g);
    for (std::size_t s = 0; s < genres_[g].styles.size(); ++s) {
      // Keyed by the full code, as "DNB.JGL" for style JGL of genre DNB, so two genres can each
      // have a style with the same code. The pair is the genre's position and the style's position
      // within that genre.
      style_by_full_code_.emplace(fmt::format("{}.{}", genres_[g].code, genres_[g].styles[s].code), std::pair{g, s});
    }
  }
  label_by_tag_.reserve(labels_.size());
  for (std::size_t i = 0; i < labels_.size(); ++i) label_by_tag_.emplace(labels_[i].tag, i);
  for (std::size_t i = 0; i < families_.size(); ++i) {
    family_by_name_.emplace(families_[i].name, i);
    family_by_number_.emplace(families_[i].number, i);
  }
}

// The pointer leads into genres_, so it must not outlive this Taxonomy.
const Genre* Taxonomy::genre(std::string_view code) const {
  const auto it = genre_by_code_.find(code);
  return it == genre_by_code_.end() ? nullptr : &genres_[it->second];
}

const Label* Taxonomy::label(std::string_view tag) const {
  const auto it = label_by_tag_.find(tag);
  return it == label_by_tag_.end() ? nullptr : &labels_[it->second];
}

// Position 0 is a real label, so callers must test the optional itself and not the number in it.
std::optional<std::size_t> Taxonomy::label_index(std::string_view tag) const {
  const auto it = label_by_tag_.find(tag);
  if (it == label_by_tag_.end()) return std::nullopt;
  return it->second;
}

const Family* Taxonomy::family_numbered(std::int32_t number) const {
  const auto it = family_by_number_.find(number);
  return it == family_by_number_.end() ? nullptr : &families_[it->second];
}

const Family* Taxonomy::family_named(std::string_view name) const {
  const auto it = family_by_name_.find(name);
  return it == family_by_name_.end() ? nullptr : &families_[it->second];
}

// Without a "." the result has a null style. With one, genre and style must match together:
// "DNB.ZZZ" with no such style gives nullopt and doesn't fall back to DNB.
std::optional<Resolved> Taxonomy::resolve(std::string_view code) const {
  if (code.find('.') == std::string_view::npos) {
    const Genre* g = genre(code);
    if (g == nullptr) return std::nullopt;
    return Resolved{g, nullptr};
  }
  // Codes hold no ".", so the whole text is the genre code, ".", and the style code.
  const auto it = style_by_full_code_.find(code);
  if (it == style_by_full_code_.end()) return std::nullopt;
  const Genre& g = genres_[it->second.first];
  return Resolved{&g, &g.styles[it->second.second]};
}

// The lookup maps are left out because index() derives them from the vectors compared here. The
// same content under another file name compares unequal.
bool Taxonomy::operator==(const Taxonomy& o) const {
  return file_ == o.file_ && standard_ == o.standard_ && energies_ == o.energies_ && families_ == o.families_ &&
         genres_ == o.genres_ && labels_ == o.labels_ && aliases_ == o.aliases_ && text_ == o.text_;
}

std::shared_ptr<const Taxonomy> Taxonomy::parse(std::string_view text, std::filesystem::path file) {
  std::shared_ptr<const Taxonomy> t;
  try {
    // `file` is passed without a move, so the handler below still has it for the error.
    t = build(text, file);
  } catch (const TaxonomyError& e) {
    throw TaxonomyError::parse(std::move(file), e.message());
  }
  const std::string path = text::path_text(t->file());
  for (const std::string& clash : t->search_clashes()) {
    log::warn("morvel_core::taxonomy", clash, {{"file", path}});
  }
  for (const auto& [old_code, new_code] : t->aliases()) {
    log::debug("morvel_core::taxonomy", fmt::format("tags with {} read as {}", old_code, new_code));
  }
  return t;
}

}  // namespace morvel_core::taxonomy
