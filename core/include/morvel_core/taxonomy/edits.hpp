#pragma once
// The bodies of the taxonomy edits, and the conversion of taxonomy files from before the standard.
// The edits themselves, loading and saving are operations of Taxonomy (taxonomy.hpp).

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "morvel_core/taxonomy/records.hpp"

namespace morvel_core::taxonomy {

// Every field is optional: an absent one leaves the property as it is. Codes are trimmed and
// upper-cased, texts trimmed, before use.
struct FamilyEdit {
  std::optional<std::string> name;
  std::optional<std::int64_t> number;
  std::optional<std::string> bpm;
};

struct StyleEdit {
  std::string code;
  std::string name;
  std::optional<bool> hidden;
};

struct GenreEdit {
  std::optional<std::string> code;
  std::optional<std::string> name;
  std::optional<std::string> short_;
  std::optional<std::string> family;
  std::optional<std::vector<StyleEdit>> styles;  // the genre's complete list of styles
  std::optional<bool> hidden;
};

// `tag` is trimmed and lower-cased; the others trimmed, and an empty group, key or description
// means none.
struct LabelEdit {
  std::optional<std::string> tag;
  std::optional<std::string> name;
  std::optional<std::string> group;
  std::optional<std::string> key;
  std::optional<std::string> description;
};

// A taxonomy.toml from before the standard, as the conversion reads it. `label` is none when the file
// has no `label` key (three default labels stand in for it then).
struct PreHvk {
  std::vector<Genre> genre;
  std::optional<std::vector<Label>> label;
};

// Reads a pre-standard text; throws toml_records::RecordError with the reader's message.
PreHvk read_pre_hvk(std::string_view text);

// The additions text that a pre-standard taxonomy.toml becomes: the starter file with the user's own
// families, genres, styles and labels under private codes, their shortcut keys, and an `aliases` table
// from every changed code to its new one. Reads and writes no file. Throws ConversionError.
std::string convert_pre_hvk(std::string_view old_text);

// Why a conversion failed: what() is the message (the reader's error, or "more than 10 families of
// your own").
class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "(" and ")" replaced by spaces, white space collapsed to single spaces and trimmed.
std::string without_brackets(std::string_view name);

}  // namespace morvel_core::taxonomy
