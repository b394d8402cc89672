#pragma once
// The built taxonomy: the built-in standard merged with the user's additions, validated.
// Immutable once built and shared as std::shared_ptr<const Taxonomy>; a change is a new build.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "morvel_core/taxonomy/album.hpp"
#include "morvel_core/taxonomy/error.hpp"
#include "morvel_core/taxonomy/records.hpp"

namespace morvel_core::toml_edit {
class Document;
class Table;
class ArrayOfTables;
class Value;
}  // namespace morvel_core::toml_edit

namespace morvel_core::taxonomy {

struct TaxonomyView;
struct FamilyEdit;
struct GenreEdit;
struct StyleEdit;
struct LabelEdit;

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

  // ---- taxonomy.toml on disk ----

  // Loads taxonomy.toml from the configuration folder: writes the starter file first when there is
  // none (never over an existing file), and converts a file from before the standard (keeping the old
  // text once as taxonomy.toml.pre-hvk). Throws TaxonomyError: Read, Parse (naming the file; such a
  // file is never overwritten) or Write.
  static std::shared_ptr<const Taxonomy> load_or_seed(const std::filesystem::path& config_dir);

  // Saves an edited document of this taxonomy's text: rebuilds and validates it, refuses an edit that
  // adds an Album-search clash, and replaces the file through "taxonomy.toml.morvel-tmp" and one
  // rename. Returns the new taxonomy; this one is never changed. Throws TaxonomyError (Invalid, Write).
  std::shared_ptr<const Taxonomy> commit(toml_edit::Document doc) const;

  // A copy whose edits check and build the new taxonomy as usual but save nothing: the preview of
  // an edit, refused exactly as the real one would be.
  std::shared_ptr<const Taxonomy> unsaved() const;

  // Every save and conversion of this process runs under this lock (they share one temporary file).
  // The edits below take it themselves; a caller may hold it around an edit and the installing of its
  // result. Recursive, so holding it while editing is fine.
  static std::unique_lock<std::recursive_mutex> edit_lock();

  // ---- The editable document of the additions text ----

  // A comment-keeping document of `text`; TaxonomyError::parse with the file when it can't be read.
  toml_edit::Document doc() const;
  // The array of tables under a top-level key ("family", "genre", "style", "label"), made sure of.
  // Entries written as an inline array of inline tables become [[name]] tables (nothing is lost); any
  // other form gives TaxonomyError::invalid.
  static toml_edit::ArrayOfTables tables(toml_edit::Document& doc, std::string_view name);
  // The first table of that array whose `key` holds a value that passes `test`.
  static std::optional<toml_edit::Table> table_where(toml_edit::Document& doc, std::string_view name,
                                                     std::string_view key,
                                                     const std::function<bool(const toml_edit::Value&)>& test);
  // Sets `key` to the trimmed text in its place, or removes the key when the text is absent or blank.
  static void set_opt(toml_edit::Table& table, std::string_view key, const std::optional<std::string>& value);
  // The top-level [keys] table; when there is none (absent, or written in another form) a [keys] table
  // holding the shortcut key of every label of `labels` that has one takes its place.
  static toml_edit::Table keys_table(const std::vector<Label>& labels, toml_edit::Document& doc);

  // ---- Edits: each saves through commit() and returns the new taxonomy ----

  std::shared_ptr<const Taxonomy> add_family(const FamilyEdit& edit) const;
  std::shared_ptr<const Taxonomy> update_family(std::int64_t number, const FamilyEdit& edit) const;
  std::shared_ptr<const Taxonomy> delete_family(std::int64_t number) const;
  std::shared_ptr<const Taxonomy> add_genre(const GenreEdit& edit) const;
  std::shared_ptr<const Taxonomy> update_genre(std::string_view code, const GenreEdit& edit) const;
  std::shared_ptr<const Taxonomy> delete_genre(std::string_view code) const;
  std::shared_ptr<const Taxonomy> add_label(const LabelEdit& edit) const;
  std::shared_ptr<const Taxonomy> update_label(std::string_view tag, const LabelEdit& edit) const;
  std::shared_ptr<const Taxonomy> delete_label(std::string_view tag) const;

  // Document operations the genre edits share.
  // `styles` = an inline array of {code, name}, or no key for an empty list.
  static void set_styles(toml_edit::Table& genre, const std::vector<StyleEdit>& styles);
  // Removes every `hidden` entry equal to the code, then appends it once when hiding.
  static void set_hidden(toml_edit::Document& doc, std::string_view code, bool hide);
  // The edit's hidden flags for the genre and for each of its styles.
  static void apply_hidden(toml_edit::Document& doc, std::string_view code, const GenreEdit& edit);
  // `hidden` entries of the old code (and its styles) renamed to the new code, or removed without one.
  static void rename_hidden(toml_edit::Document& doc, std::string_view old_code,
                            const std::optional<std::string>& new_code);

  // ---- Records ----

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
  bool unsaved_ = false;  // see unsaved()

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
