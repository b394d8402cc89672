// Converting a taxonomy.toml from before the standard into an additions file: the user's own
// families, genres, styles and labels under private codes, with an alias for every changed code.

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "morvel_core/taxonomy/edits.hpp"
#include "morvel_core/taxonomy/reading.hpp"
#include "morvel_core/taxonomy/taxonomy.hpp"
#include "morvel_core/taxonomy/toml_readers.hpp"
#include "morvel_core/text.hpp"
#include "morvel_core/toml_edit.hpp"

namespace morvel_core::taxonomy {

using toml_edit::Document;
using toml_edit::Value;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Codes = std::set<std::string, std::less<>>;

// Records the result in `taken`, which the caller owns, so that the next call with the same set is
// told this code is in use. Codes made with different sets may be equal.
std::string private_code(std::string_view code, Codes& taken) {
  std::string out = privatize(code, [&](std::string_view c) { return taken.contains(c); });
  taken.insert(out);
  return out;
}

// Joins with a dot, as in "ABC.XYZ". Both sides of an alias for a style are built here, so they
// have the same shape.
std::string full_code(std::string_view genre, std::string_view style) {
  return std::string(genre) + "." + std::string(style);
}

// Gathers the converted families, genres, styles, aliases and keys in member lists, then writes
// them into the starter document. The steps append to those lists, so one object serves for one
// run().
class Conversion {
 public:
  // Standard genre codes count as taken from the start, so that privatize hears of them before it
  // picks a code for an own genre.
  explicit Conversion(const PreHvk& old) : old_(old), standard_(standard()) {
    for (const Genre& g : standard_.genre) taken_genres_.insert(g.code);
  }

  // The order matters: convert_genre fills the lists that write_tables and write_aliases read, and
  // convert_labels fills keys_, which write_keys then writes out. A ParseError becomes a
  // ConversionError here, while an EditError from the later steps leaves this method and is
  // translated in convert_pre_hvk.
  std::string run() {
    Document doc;
    try {
      doc = Document::parse(starter_text());
    } catch (const toml_edit::ParseError& e) {
      throw ConversionError(e.what());
    }
    for (const Genre& genre : old_.genre) convert_genre(genre);
    write_tables(doc);
    convert_labels(doc);
    write_keys(doc);
    write_aliases(doc);
    return doc.print();
  }

 private:
  const Genre* standard_genre(std::string_view code) const {
    const auto it = std::find_if(standard_.genre.begin(), standard_.genre.end(),
                                 [&](const Genre& g) { return g.code == code; });
    return it == standard_.genre.end() ? nullptr : &*it;
  }

  void convert_genre(const Genre& old) {
    // EDT is dropped with its styles: it leaves no table and no alias.
    if (old.code == "EDT") return;
    // Only the lookup uses the other code. Aliases still start from the old one, so a style XYZ
    // under HPH is recorded as "HPH.XYZ" leading to "HIP." and its private code.
    const std::string lookup = old.code == "HPH" ? "HIP" : old.code == "TOP" ? "POP" : old.code;
    if (const Genre* known = standard_genre(lookup)) {
      convert_styles_of_standard(old, *known);
    } else {
      convert_own_genre(old);
    }
  }

  // The standard's own genre stays as it is; just the styles it lacks are added to it. Styles are
  // matched by code, not by name.
  void convert_styles_of_standard(const Genre& old, const Genre& known) {
    Codes taken;
    for (const Style& s : known.styles) taken.insert(s.code);
    for (const Style& style : old.styles) {
      // A skipped style gets neither a table nor an alias. HHP is skipped under any genre that
      // reaches this method, ACA under TLS alone.
      if (style.code == "HHP" || (old.code == "TLS" && style.code == "ACA") || taken.contains(style.code)) continue;
      const std::string code = private_code(style.code, taken);
      // The added style names the standard genre's code, which for HPH and TOP differs from the
      // old genre's code.
      styles_.push_back({known.code, code, without_brackets(style.name)});
      aliases_.emplace_back(full_code(old.code, style.code), full_code(known.code, code));
    }
  }

  // The genre's private code is settled first, because the aliases of its styles contain it.
  void convert_own_genre(const Genre& old) {
    OwnGenre genre;
    genre.code = private_code(old.code, taken_genres_);
    genre.name = without_brackets(old.name);
    genre.short_ = old.short_;
    genre.family = old.family.value_or("Your genres");
    genre.references = old.references;
    // Genres refer to a family by name, so the family must exist in the standard or in families_.
    // Genres without one share "Your genres", which is added once.
    place_family(genre.family);
    // A fresh set for each genre: style codes have to differ within a genre, not between genres.
    Codes taken;
    for (const Style& style : old.styles) {
      const std::string code = private_code(style.code, taken);
      genre.styles.emplace_back(code, without_brackets(style.name));
      aliases_.emplace_back(full_code(old.code, style.code), full_code(genre.code, code));
    }
    // Reads genre.code, so it has to come before the move into genres_.
    if (genre.code != old.code) aliases_.emplace_back(old.code, genre.code);
    genres_.push_back(std::move(genre));
  }

  // Adds a family unless the standard or an earlier genre already has that exact name. New ones
  // take the lowest unused number from 90: the first gets 90, the second 91, and an eleventh finds
  // nothing up to 99 and ends the conversion.
  void place_family(const std::string& name) {
    const auto named = [&](const auto& f) { return f.name == name; };
    if (std::any_of(standard_.family.begin(), standard_.family.end(), named)) return;
    if (std::any_of(families_.begin(), families_.end(), named)) return;
    for (int number = 90; number <= 99; ++number) {
      if (std::none_of(families_.begin(), families_.end(), [&](const OwnFamily& f) { return f.number == number; })) {
        families_.push_back({number, name});
        return;
      }
    }
    throw ConversionError("more than 10 families of your own");
  }

  void write_tables(Document& doc) const {
    auto family_tables = Taxonomy::tables(doc, "family");
    for (const OwnFamily& f : families_) {
      auto t = family_tables.append();
      t.set("number", Value(static_cast<std::int64_t>(f.number)));
      t.set("name", Value(f.name));
    }
    auto genre_tables = Taxonomy::tables(doc, "genre");
    for (const OwnGenre& g : genres_) {
      auto t = genre_tables.append();
      t.set("code", Value(g.code));
      t.set("name", Value(g.name));
      if (g.short_) t.set("short", Value(*g.short_));
      t.set("family", Value(g.family));
      // Optional parts are left out when empty, so a genre without styles gets no "styles" key.
      if (!g.styles.empty()) {
        Value styles = Value::array();
        for (const auto& [code, name] : g.styles) {
          Value style = Value::inline_table();
          style.set("code", Value(code));
          style.set("name", Value(name));
          styles.push_back(std::move(style));
        }
        t.set("styles", std::move(styles));
      }
      if (!g.references.empty()) t.set("references", Value::strings(g.references));
    }
    auto style_tables = Taxonomy::tables(doc, "style");
    // Styles added to standard genres become tables of their own that name the genre, whereas the
    // styles of an own genre sit inline in its table above.
    for (const AddedStyle& s : styles_) {
      auto t = style_tables.append();
      t.set("genre", Value(s.genre));
      t.set("code", Value(s.code));
      t.set("name", Value(s.name));
    }
  }

  // Writes the labels and also collects keys_, so write_keys must run afterwards.
  void convert_labels(Document& doc) {
    static const std::vector<Label> k_default_labels{
        {"vocal", "", std::nullopt, "v", std::nullopt, false},
        {"inst", "", std::nullopt, "i", std::nullopt, false},
        {"tool", "", std::nullopt, "t", std::nullopt, false},
    };
    auto label_tables = Taxonomy::tables(doc, "label");
    // The defaults stand in only when the old file had no label list; a list that is present but
    // empty is kept as no labels.
    for (const Label& label : old_.label ? *old_.label : k_default_labels) {
      const bool is_standard = std::any_of(standard_.label.begin(), standard_.label.end(),
                                           [&](const Label& l) { return l.tag == label.tag; });
      if (!is_standard) {
        auto t = label_tables.append();
        t.set("tag", Value(label.tag));
        t.set("name", Value(label.name));
        if (label.group) t.set("group", Value(*label.group));
      }
      // Outside the test above on purpose of order: a standard label needs no table, but the
      // user's key for it is still kept.
      if (label.key) keys_.emplace_back(label.tag, *label.key);
    }
    static constexpr std::pair<std::string_view, std::string_view> k_starter_keys[] = {
        {"vocal", "v"}, {"inst", "i"}, {"acapella", "a"}, {"tool", "t"},
        {"edit", "e"},  {"rap", "r"},  {"clean", "c"},    {"explicit", "x"},
    };
    // A starter pair is added only if both its tag and its key are unused. If the old file bound
    // vocal to "a", the pair vocal/"v" is skipped for its tag and acapella/"a" for its key, while
    // inst/"i" still goes in if free.
    for (const auto& [tag, key] : k_starter_keys) {
      if (std::none_of(keys_.begin(), keys_.end(), [&](const auto& p) { return p.first == tag || p.second == key; }))
        keys_.emplace_back(tag, key);
    }
  }

  void write_keys(Document& doc) const {
    auto keys = doc.table("keys");
    if (!keys) throw ConversionError("the starter file has no [keys]");
    // Cleared so that no starter binding stays beside the user's; the starter pairs that fit are
    // already in keys_.
    keys->clear();
    for (const auto& [tag, key] : keys_) keys->set(tag, Value(key));
  }

  void write_aliases(Document& doc) const {
    if (aliases_.empty()) return;
    auto table = doc.add_table("aliases");
    table.set_leading(
        "\n# Your codes from before Halvex, and the private codes they became. Tags\n"
        "# written with the old codes still read.\n");
    for (const auto& [old_code, new_code] : aliases_) table.set(old_code, Value(new_code));
  }

  struct OwnFamily {
    int number;
    std::string name;
  };
  struct OwnGenre {
    std::string code;
    std::string name;
    std::optional<std::string> short_;
    std::string family;
    std::vector<std::pair<std::string, std::string>> styles;
    std::vector<std::string> references;
  };

  // Held by reference, so the old data must outlive this object.
  const PreHvk& old_;
  const RawStandard& standard_;
  // The standard's genre codes plus the private ones given out so far.
  Codes taken_genres_;
  std::vector<OwnFamily> families_;
  std::vector<OwnGenre> genres_;
  std::vector<AddedStyle> styles_;
  Pairs aliases_;
  Pairs keys_;
};

}  // namespace

PreHvk read_pre_hvk(std::string_view text) {
  static const toml_records::KeyPath k_root{};
  const toml::table root = toml_records::parse_document(text);
  toml_records::RecordReader r(root, "PreHvk", 2, k_root);
  PreHvk out;
  out.genre = r.records("genre", read_genre);
  std::vector<Label> labels = r.records("label", read_label);
  r.finish();
  // Keeps a missing list apart from an empty one, since convert_labels uses its defaults just for
  // the missing one.
  if (root.contains("label")) out.label = std::move(labels);
  return out;
}

// Reading and converting fail with different error types; both are turned into ConversionError
// with the message kept.
std::string convert_pre_hvk(std::string_view old_text) {
  PreHvk old;
  try {
    old = read_pre_hvk(old_text);
  } catch (const toml_records::RecordError& e) {
    throw ConversionError(e.what());
  }
  try {
    return Conversion(old).run();
  } catch (const toml_edit::EditError& e) {
    throw ConversionError(e.what());
  }
}

// Brackets become spaces instead of vanishing, so that words don't run together, and runs of white
// space then shrink to one space: "Deep(Dub)  House" gives "Deep Dub House". A name of nothing but
// brackets and spaces comes out empty.
std::string without_brackets(std::string_view name) {
  std::string spaced(name);
  std::replace_if(spaced.begin(), spaced.end(), [](char c) { return c == '(' || c == ')'; }, ' ');
  std::string out;
  for (const std::string_view word : text::split_whitespace(spaced)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

}  // namespace morvel_core::taxonomy
