#pragma once
// The built taxonomy: the built-in standard merged with the user's additions, validated.
// Immutable once built and shared as std::shared_ptr<const Taxonomy>; a change is a new build.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "morvel_core/taxonomy/album.hpp"
#include "morvel_core/taxonomy/error.hpp"
#include "morvel_core/taxonomy/records.hpp"

namespace morvel_core::taxonomy {

struct TaxonomyView;

// A code found in the taxonomy: its genre, and its style for a code with a style part.
struct Resolved {
  const Genre* genre = nullptr;
  const Style* style = nullptr;
};

// The label words of a Comment text and what remains of it.
struct LabelsRead {
  std::vector<std::string> labels;  // tags, in the taxonomy's label order
  std::string rest;                 // the other words, joined by single spaces

  bool operator==(const LabelsRead&) const = default;
};

class Taxonomy {
  struct Key {
    explicit Key() = default;
  };

 public:
  explicit Taxonomy(Key) {}

  // Merges the standard with an additions text and validates the result. Touches no file and
  // logs nothing. Fails with TaxonomyError::invalid carrying the first problem's message.
  static std::shared_ptr<const Taxonomy> build(std::string_view text, std::filesystem::path file);

  // Builds for loading: a failure becomes TaxonomyError::parse naming the file; on success logs
  // each Album-search clash (WARN) and each alias (DEBUG).
  static std::shared_ptr<const Taxonomy> parse(std::string_view text, std::filesystem::path file);

  const std::filesystem::path& file() const noexcept { return file_; }
  const Standard& standard() const noexcept { return standard_; }
  const std::vector<Energy>& energies() const noexcept { return energies_; }
  const std::vector<Family>& families() const noexcept { return families_; }
  const std::vector<Genre>& genres() const noexcept { return genres_; }
  const std::vector<Label>& labels() const noexcept { return labels_; }
  const std::map<std::string, std::string>& aliases() const noexcept { return aliases_; }
  const std::string& text() const noexcept { return text_; }

  // Exact, case-sensitive lookups; nullptr when there is none.
  const Genre* genre(std::string_view code) const;
  const Label* label(std::string_view tag) const;
  const Family* family_numbered(std::int32_t number) const;
  const Family* family_named(std::string_view name) const;
  // The position of a label in the taxonomy's label order.
  std::optional<std::size_t> label_index(std::string_view tag) const;

  // "DNB" or "DNB.LIQ" to its genre (and style); none when either part is missing. Hidden and
  // retired entries resolve; aliases are not consulted.
  std::optional<Resolved> resolve(std::string_view code) const;

  // The Album text for a track with this code and energy; none when the code does not resolve
  // or its genre's family is not found.
  std::optional<std::string> album(std::string_view code, int energy) const;

  // What an Album text means for a track (aliases and older codes included).
  AlbumRead read_album(std::string_view album_text) const;

  // The label words of a Comment text (in label order) and the rest of the text.
  LabelsRead read_labels(std::string_view comment) const;
  // "#tag" words for the known labels of the list, in label order, joined by single spaces.
  std::string render_labels(const std::vector<std::string>& tags) const;
  // The new label list (label order): removals first, then additions, an added label replacing
  // the others of its group. Throws TaxonomyError::not_found("no label {}") for an unknown tag
  // to add or remove.
  std::vector<std::string> change_labels(const std::vector<std::string>& current, const std::vector<std::string>& add,
                                         const std::vector<std::string>& remove) const;

  // The Album-search clash messages, in a fixed order; empty for the standard alone.
  std::vector<std::string> search_clashes() const;

  // The whole taxonomy as an independent copy for the web client.
  TaxonomyView view() const;

  // Equal fields, member by member (file, standard, records, aliases and text).
  bool operator==(const Taxonomy& other) const;

 private:
  friend class TaxonomyMerge;
  void index();
  std::optional<std::size_t> label_word(std::string_view body) const;

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

  std::filesystem::path file_;
  Standard standard_;
  std::vector<Energy> energies_;
  std::vector<Family> families_;
  std::vector<Genre> genres_;
  std::vector<Label> labels_;
  std::map<std::string, std::string> aliases_;
  std::string text_;

  // Lookups by position, so that a copied Taxonomy stays consistent.
  TextMap<std::size_t> genre_by_code_;
  TextMap<std::pair<std::size_t, std::size_t>> style_by_full_code_;
  TextMap<std::size_t> label_by_tag_;
  TextMap<std::size_t> family_by_name_;
  std::unordered_map<std::int32_t, std::size_t> family_by_number_;
};

// A private code derived from `code` ("X" and 1 to 3 capital letters or digits) that
// `is_taken` reports free: the code itself when it already is one, else "X" and its first three
// letters or digits, else numbered forms (XDN1 .. XDN9, XD10 .. XD99). A code with no ASCII
// letter or digit goes straight to X1 .. X99. When every candidate is taken, the first one.
std::string privatize(std::string_view code, const std::function<bool(std::string_view)>& is_taken);

}  // namespace morvel_core::taxonomy
