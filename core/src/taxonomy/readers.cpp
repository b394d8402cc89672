// The taxonomy's record readers on toml++.

#include <utility>

#include "morvel_core/taxonomy/reading.hpp"
#include "morvel_core/taxonomy/toml_readers.hpp"

namespace morvel_core::taxonomy {

using toml_records::KeyPath;
using toml_records::RecordReader;

// As in the other readers here, the number given to RecordReader equals the number of fields read
// below it, so a new field changes both.
Energy read_energy(const toml::node& node, const KeyPath& path) {
  RecordReader r(node, "Energy", 5, path);
  Energy e;
  e.level = r.required_int32("level");
  e.name = r.required_text("name");
  e.description = r.text("description");
  e.colour = r.text("colour");
  e.hex = r.text("hex");
  r.finish();
  return e;
}

Family read_family(const toml::node& node, const KeyPath& path) {
  RecordReader r(node, "Family", 5, path);
  Family f;
  f.number = r.required_int32("number");
  f.name = r.required_text("name");
  f.bpm = r.text("bpm");
  f.hex = r.text("hex");
  f.private_ = r.flag("private");
  r.finish();
  return f;
}

// Reads a style nested in a genre's styles list; an own style of a standard genre has the flat
// form of read_added_style instead.
Style read_style(const toml::node& node, const KeyPath& path) {
  RecordReader r(node, "Style", 4, path);
  Style s;
  s.code = r.required_text("code");
  s.name = r.required_text("name");
  s.private_ = r.flag("private");
  s.hidden = r.flag("hidden");
  r.finish();
  return s;
}

// Serves both the standard's genres and the user's own, so the two share one set of keys.
Genre read_genre(const toml::node& node, const KeyPath& path) {
  RecordReader r(node, "Genre", 14, path);
  Genre g;
  g.code = r.required_text("code");
  g.name = r.required_text("name");
  g.short_ = r.text("short");
  g.family = r.text("family");
  // Each element of the nested list goes through read_style.
  g.styles = r.records("styles", read_style);
  g.custom = r.flag("custom");
  g.references = r.texts("references");
  g.definition = r.text("definition");
  g.not_ = r.texts("not");
  g.bpm = r.text("bpm");
  g.private_ = r.flag("private");
  g.hidden = r.flag("hidden");
  g.deprecated = r.flag("deprecated");
  g.replaced_by = r.text("replaced_by");
  r.finish();
  return g;
}

Label read_label(const toml::node& node, const KeyPath& path) {
  RecordReader r(node, "Label", 6, path);
  Label l;
  l.tag = r.required_text("tag");
  l.name = r.required_text("name");
  l.group = r.text("group");
  l.key = r.text("key");
  l.description = r.text("description");
  l.private_ = r.flag("private");
  r.finish();
  return l;
}

// A [[style]] table stands at the root, so it has to name its genre by code; write_added_styles
// writes the same three keys.
AddedStyle read_added_style(const toml::node& node, const KeyPath& path) {
  RecordReader r(node, "AddedStyle", 3, path);
  AddedStyle s;
  s.genre = r.required_text("genre");
  s.code = r.required_text("code");
  s.name = r.required_text("name");
  r.finish();
  return s;
}

namespace {

// A narrow second view of a [[genre]] table: only its code and the code to use instead.
Replacement read_replacement(const toml::node& node, const KeyPath& path) {
  RecordReader r(node, "Replacement", 2, path);
  Replacement rep;
  rep.code = r.required_text("code");
  rep.use = r.text("use");
  r.finish();
  return rep;
}

// The empty path from which the readers of whole documents start.
const KeyPath k_root{};

}  // namespace

RawStandard read_raw_standard(const toml::node& root) {
  RecordReader r(root, "RawStandard", 6, k_root);
  RawStandard s;
  s.standard = r.required_text("standard");
  s.version = r.required_text("version");
  s.energy = r.records("energy", read_energy, true);
  s.family = r.records("family", read_family, true);
  s.genre = r.records("genre", read_genre, true);
  s.label = r.records("label", read_label, true);
  r.finish();
  return s;
}

Replacements read_replacements_table(const toml::node& root) {
  RecordReader r(root, "Replacements", 1, k_root);
  Replacements out;
  out.genre = r.records("genre", read_replacement, true);
  r.finish();
  return out;
}

// The user's file: additions to the standard, the hidden list of "genre" and "genre.style" codes,
// and the shortcut keys by label tag. It has no energy list, which is how a pre-standard file is
// told apart.
Additions read_additions_table(const toml::node& root) {
  RecordReader r(root, "Additions", 7, k_root);
  Additions a;
  a.hidden = r.texts("hidden");
  a.family = r.records("family", read_family);
  a.genre = r.records("genre", read_genre);
  a.style = r.records("style", read_added_style);
  a.label = r.records("label", read_label);
  a.keys = r.text_map("keys");
  a.aliases = r.text_map_or_empty("aliases");
  r.finish();
  return a;
}

// The text is parsed once and the root read twice, first for the full records and then for the
// replacements.
RawStandard read_standard(std::string_view text) {
  const toml::table root = toml_records::parse_document(text);
  RawStandard s = read_raw_standard(root);
  const Replacements replacements = read_replacements_table(root);
  // Paired by position: both lists come from the same [[genre]] tables.
  const std::size_t n = std::min(s.genre.size(), replacements.genre.size());
  // Overwrites whatever read_genre found under replaced_by, so in a standard's text the "use" key
  // decides.
  for (std::size_t i = 0; i < n; ++i) s.genre[i].replaced_by = replacements.genre[i].use;
  return s;
}

// Needs only the [[genre]] tables; the standard's name, version and other lists are not asked for.
Replacements read_replacements(std::string_view text) {
  return read_replacements_table(toml_records::parse_document(text));
}

Additions read_additions(std::string_view text) { return read_additions_table(toml_records::parse_document(text)); }

// The root key "energy" is the mark. A text that can't be parsed counts as not pre-standard, so
// load_or_seed skips the conversion and hands it to the ordinary parse.
bool is_pre_standard(std::string_view text) {
  try {
    return toml_records::parse_document(text).contains("energy");
  } catch (const toml_records::RecordError&) {
    return false;
  }
}

// The same test with a single parse for both the test and the reading. No value means a
// pre-standard text, not an empty one, and unlike in is_pre_standard a parse error reaches the
// caller.
std::optional<Additions> read_additions_unless_pre_standard(std::string_view text) {
  const toml::table root = toml_records::parse_document(text);
  if (root.contains("energy")) return std::nullopt;
  return read_additions_table(root);
}

}  // namespace morvel_core::taxonomy
