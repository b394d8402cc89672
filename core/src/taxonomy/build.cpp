// Building the taxonomy: the standard merged with the user's additions, then validated.

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "morvel_core/taxonomy/reading.hpp"
#include "morvel_core/taxonomy/taxonomy.hpp"
#include "morvel_core/text.hpp"
#include "morvel_core/toml_records.hpp"

namespace morvel_core::taxonomy {
namespace {

// Taxonomy::build() reads the text into Additions, has TaxonomyMerge fill the lists of a new
// Taxonomy, checks them and indexes them last, so a broken rule ends in a TaxonomyError before
// anyone holds the object. Each merged list has the standard's entries first and the user's after
// them, told apart by private_. The checks run on the merged lists, so they also catch a user's
// entry that clashes with a standard one. Rules on the form of codes and tags bind the user's
// entries, uniqueness both kinds.
bool is_code_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// "X" followed by 1 to 3 of A-Z and 0-9.
bool is_own_code(std::string_view code) {
  if (code.size() < 2 || code.size() > 4 || code[0] != 'X') return false;
  for (const char c : code.substr(1)) {
    if (!is_code_char(c)) return false;
  }
  return true;
}

// 1 to 24 of a-z, 0-9, "-" and "_", the first a letter or a digit.
bool is_own_label_tag(std::string_view tag) {
  if (tag.empty() || tag.size() > 24) return false;
  const auto letter_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!letter_or_digit(tag[0])) return false;
  for (const char c : tag) {
    if (!letter_or_digit(c) && c != '-' && c != '_') return false;
  }
  return true;
}

bool is_blank(std::string_view s) { return text::trim(s).empty(); }

// C0 controls (tab and new line included) and DEL: a tag holding one never reads back as written.
bool has_control(std::string_view s) {
  // The cast matters where char is signed: the bytes of "é" would be negative there, count as
  // below 0x20 and be refused.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}
// Without this overload a std::string would convert equally well to a string_view and to an
// optional, and the call would be ambiguous.
bool has_control(const std::string& s) { return has_control(std::string_view(s)); }
bool has_control(const std::optional<std::string>& s) { return s && has_control(*s); }
bool has_brackets(std::string_view s) { return s.find_first_of("()") != std::string_view::npos; }

// Being noreturn, it lets callers go straight on after a failed lookup: past the check, the
// iterator is known to be valid.
[[noreturn]] void fail(std::string message) { throw TaxonomyError::invalid(std::move(message)); }

// Callers join the tests of an entry's texts with ||, so the message names the entry but not which
// of its texts is at fault.
void refuse_controls(bool found, std::string_view entry) {
  if (found) fail(fmt::format("{}: texts can't contain control characters (such as tab or a new line)", entry));
}

// is_transparent, together with equal_to<>, lets a lookup take a string_view without building a
// string first; hide() looks up parts of its entries that way.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using TextIndex = std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// Each text's first position in the list.
template <class T, class F>
TextIndex first_positions(const std::vector<T>& items, F&& key_of) {
  TextIndex index;
  index.reserve(items.size());
  // emplace leaves an existing entry alone: codes A, B, A give A = 0 and B = 1. Repeats can occur
  // here, because merging runs before validate() refuses them.
  for (std::size_t i = 0; i < items.size(); ++i) index.emplace(key_of(items[i]), i);
  return index;
}

// The entry for energy 0, the level that render_album() leaves out of the tag. merge() puts it
// ahead of the standard's levels.
Energy unrated() {
  return Energy{0, "Unrated", "Not rated yet. Its tag has no energy part.", std::nullopt, std::nullopt};
}

}  // namespace

// Holds references only, so the taxonomy, the standard and the additions must outlive it. merge()
// moves entries out of the additions and appends to the lists, so it may run only once for each
// taxonomy, and before validate().
class TaxonomyMerge {
 public:
  TaxonomyMerge(Taxonomy& t, const RawStandard& standard, Additions& additions)
      : t_(t), standard_(standard), additions_(additions) {}

  // The order counts: hide() looks up genres and styles, and assign_keys() labels, so those lists
  // must be complete by then.
  void merge() {
    merge_families();
    merge_genres();
    hide();
    merge_labels();
    assign_keys();
    t_.standard_ = Standard{standard_.standard, standard_.version};
    t_.energies_.reserve(standard_.energy.size() + 1);
    t_.energies_.push_back(unrated());
    t_.energies_.insert(t_.energies_.end(), standard_.energy.begin(), standard_.energy.end());
    // Targets are not looked up here; read_album() resolves an alias when it meets one.
    t_.aliases_ = std::move(additions_.aliases);
  }

  void validate() const {
    validate_families();
    validate_genres();
    validate_labels();
  }

 private:
  void merge_families() {
    auto& families = t_.families_;
    families.reserve(standard_.family.size() + additions_.family.size());
    for (const Family& f : standard_.family) {
      families.push_back(f);
      families.back().private_ = false;
    }
    for (Family& f : additions_.family) {
      // Set here whatever the additions held, since validate() relies on this flag to decide which
      // rules apply.
      f.private_ = true;
      families.push_back(std::move(f));
    }
  }

  void merge_genres() {
    auto& genres = t_.genres_;
    genres.reserve(standard_.genre.size() + additions_.genre.size());
    for (const Genre& g : standard_.genre) {
      genres.push_back(g);
      genres.back().private_ = false;
    }
    // Taken while the list holds only the standard's genres, so a style entry can't attach to one
    // of the user's own; those bring their styles with them.
    const TextIndex standard_codes = first_positions(genres, [](const Genre& g) { return g.code; });
    for (AddedStyle& s : additions_.style) {
      const auto found = standard_codes.find(s.genre);
      if (found == standard_codes.end()) {
        fail(fmt::format("style {}.{}: there's no standard genre {}", s.genre, s.code, s.genre));
      }
      // Appended without a look at the styles already there; validate_styles() refuses a repeated
      // code later.
      genres[found->second].styles.push_back(Style{std::move(s.code), std::move(s.name), true, false});
    }
    for (Genre& g : additions_.genre) {
      g.private_ = true;
      // These fields are cleared whatever was read into them, so one of the user's genres never
      // comes out as custom, deprecated or replaced.
      g.custom = false;
      g.deprecated = false;
      g.replaced_by.reset();
      for (Style& s : g.styles) {
        s.private_ = true;
        s.hidden = false;
      }
      genres.push_back(std::move(g));
    }
  }

  void hide() {
    auto& genres = t_.genres_;
    for (Genre& g : genres) {
      // Cleared throughout first, so that the additions' hidden list alone decides what is hidden.
      g.hidden = false;
      for (Style& s : g.styles) s.hidden = false;
    }
    if (additions_.hidden.empty()) return;
    const TextIndex codes = first_positions(genres, [](const Genre& g) { return g.code; });
    for (const std::string& entry : additions_.hidden) {
      const std::size_t dot = entry.find('.');
      // "HIP.AB" has its dot at 3, so the genre is "HIP" and the style below is "AB". Without a
      // dot, find gives npos and substr takes the whole entry.
      const auto genre = codes.find(std::string_view(entry).substr(0, dot));
      bool found = false;
      if (genre != codes.end()) {
        Genre& g = genres[genre->second];
        if (dot == std::string::npos) {
          // Marks the genre alone; the flags of its styles stay false.
          g.hidden = found = true;
        } else {
          const std::string_view style_code = std::string_view(entry).substr(dot + 1);
          for (Style& s : g.styles) {
            if (s.code == style_code) {
              s.hidden = found = true;
              break;
            }
          }
        }
      }
      if (!found) fail(fmt::format("hidden: there's no genre or style {}", entry));
    }
  }

  void merge_labels() {
    auto& labels = t_.labels_;
    labels.reserve(standard_.label.size() + additions_.label.size());
    for (const Label& l : standard_.label) {
      labels.push_back(l);
      labels.back().private_ = false;
      // A key that came with a label is dropped, here and for the user's labels below, so
      // assign_keys() is the one source of shortcuts.
      labels.back().key.reset();
    }
    for (Label& l : additions_.label) {
      l.private_ = true;
      l.key.reset();
      labels.push_back(std::move(l));
    }
  }

  void assign_keys() {
    // The user's table replaces the defaults as a whole and is not merged with them: a label it
    // leaves out has no key, and an empty table means no keys at all.
    const auto& table = additions_.keys ? *additions_.keys : default_keys();
    if (table.empty()) return;
    const TextIndex tags = first_positions(t_.labels_, [](const Label& l) { return l.tag; });
    for (const auto& [tag, key] : table) {
      const auto found = tags.find(tag);
      if (found == tags.end()) fail(fmt::format("keys: there's no label {}", tag));
      auto& label_key = t_.labels_[found->second].key;
      // An empty text stands for no shortcut, so a label can be listed without having a key.
      if (key.empty()) {
        label_key.reset();
      } else {
        label_key = key;
      }
    }
  }

  void validate_families() const {
    std::unordered_set<std::int32_t> numbers;
    TextSet names;
    for (const Family& f : t_.families_) {
      if (f.private_ && (f.number < 90 || f.number > 99)) {
        fail(fmt::format("family {}: your own families are numbered 90\u201399", f.name));
      }
      if (is_blank(f.name)) fail(fmt::format("family {} needs a name", f.number));
      if (f.private_) {
        refuse_controls(has_control(f.name) || has_control(f.bpm) || has_control(f.hex),
                        fmt::format("family {}", f.number));
      }
      if (!numbers.insert(f.number).second) fail(fmt::format("family number {} is used twice", f.number));
      // Names must be unique as well as numbers, because genres refer to their family by name.
      if (!names.insert(f.name).second) fail(fmt::format("family {} is defined twice", f.name));
    }
  }

  void validate_genres() const {
    TextSet family_names;
    for (const Family& f : t_.families_) family_names.insert(f.name);
    TextSet codes;
    for (const Genre& g : t_.genres_) {
      if (g.private_) {
        if (!is_own_code(g.code)) {
          fail(fmt::format("genre code \"{}\": your own codes are X and 1\u20133 capital letters or digits, like XAB",
                           g.code));
        }
        if (is_blank(g.name)) fail(fmt::format("genre {} needs a name", g.code));
        refuse_controls(has_control(g.name) || has_control(g.short_) || has_control(g.family) || has_control(g.bpm),
                        fmt::format("genre {}", g.code));
        // Taxonomy::album() writes a style as "Genre (Style)", so brackets within a name would
        // blur where the style's part begins.
        if (has_brackets(g.name)) {
          fail(fmt::format("genre {}: names can't contain brackets (only a style's name is in brackets)", g.code));
        }
        if (!g.family) fail(fmt::format("genre {} needs a family", g.code));
        // The family may be a standard one or the user's own, as the set is filled from the merged
        // list.
        if (!family_names.contains(*g.family)) {
          fail(fmt::format("genre {}: there's no family \"{}\"", g.code, *g.family));
        }
      }
      if (!codes.insert(g.code).second) fail(fmt::format("genre code {} is used twice", g.code));
      validate_styles(g);
    }
  }

  static void validate_styles(const Genre& g) {
    // A fresh set for each genre: a style code needs to be unique only within its genre, since it
    // is used as "genre.style".
    TextSet codes;
    for (const Style& s : g.styles) {
      if (s.private_) {
        if (!is_own_code(s.code)) {
          fail(fmt::format(
              "style code \"{}.{}\": your own codes are X and 1\u20133 capital letters or digits, like XAB", g.code,
              s.code));
        }
        if (is_blank(s.name)) fail(fmt::format("style {}.{} needs a name", g.code, s.code));
        refuse_controls(has_control(s.name), fmt::format("style {}.{}", g.code, s.code));
        if (has_brackets(s.name)) fail(fmt::format("style {}.{}: names can't contain brackets", g.code, s.code));
      }
      if (!codes.insert(s.code).second) fail(fmt::format("style {}.{} is listed twice", g.code, s.code));
    }
  }

  void validate_labels() const {
    const auto& labels = t_.labels_;
    TextIndex tags;
    TextIndex keys;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      const Label& l = labels[i];
      // When the tag is already there, emplace returns the earlier entry, whose index tells the
      // two messages apart. Standard labels come first, so a private earlier one means that the
      // user defined both.
      const auto [earlier, fresh] = tags.emplace(l.tag, i);
      if (!fresh) {
        fail(labels[earlier->second].private_ ? fmt::format("label {} is defined twice", l.tag)
                                              : fmt::format("label {} is already one of the standard's", l.tag));
      }
      if (l.private_) {
        if (!is_own_label_tag(l.tag)) {
          fail(fmt::format("label tag \"{}\" must be lowercase letters, digits, - or _ (it's written as #{})", l.tag,
                           l.tag));
        }
        if (is_blank(l.name)) fail(fmt::format("label {} needs a name", l.tag));
        refuse_controls(has_control(l.name) || has_control(l.group) || has_control(l.description),
                        fmt::format("label {}", l.tag));
      }
      // From here on the rules cover standard labels too, since the user's keys table can give
      // them shortcuts.
      if (!l.key) continue;
      const std::string& key = *l.key;
      // size() counts bytes, so "é", two bytes in UTF-8, is refused here as well.
      if (key.size() != 1 || key[0] < 'a' || key[0] > 'z') {
        fail(fmt::format("label {}: key \"{}\" must be one lowercase letter", l.tag, key));
      }
      if (key == "g" || key == "l") {
        fail(fmt::format("label {}: key \"{}\" is taken (G finds a genre, L likes a track)", l.tag, key));
      }
      const auto [other, free] = keys.emplace(key, i);
      if (!free) fail(fmt::format("labels {} and {} both use the key \"{}\"", labels[other->second].tag, l.tag, key));
    }
  }

  Taxonomy& t_;
  const RawStandard& standard_;
  Additions& additions_;
};

std::shared_ptr<const Taxonomy> Taxonomy::build(std::string_view text, std::filesystem::path file) {
  std::optional<Additions> additions;
  try {
    additions = read_additions_unless_pre_standard(text);
  } catch (const toml_records::RecordError& e) {
    // Thrown again as a TaxonomyError with the same text, so callers meet one error type for a bad
    // record and a broken rule.
    fail(e.what());
  }
  if (!additions) fail("this is a taxonomy from before Halvex");

  auto t = std::make_shared<Taxonomy>(Key{});
  TaxonomyMerge builder(*t, taxonomy::standard(), *additions);
  builder.merge();
  t->file_ = std::move(file);
  // The text is kept as given, because doc() parses it again to make the document that an edit
  // changes.
  t->text_ = std::string(text);
  builder.validate();
  // Comes after validate(), so the index is built from lists whose codes, tags and keys are known
  // to be unique.
  t->index();
  return t;
}

}  // namespace morvel_core::taxonomy
