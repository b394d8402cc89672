#pragma once
// The records the genre and energy taxonomy is made of, as read from the built-in standard and
// from the user's taxonomy.toml. Fields are in declaration order, which is also the order of
// their array form in TOML and of their members in JSON. C++ keywords get a trailing underscore
// (`short_`, `not_`, `private_`); their TOML and JSON keys are the plain words.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morvel_core::taxonomy {

struct Energy {
  std::int32_t level = 0;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> colour;
  std::optional<std::string> hex;

  bool operator==(const Energy&) const = default;
};

struct Family {
  std::int32_t number = 0;
  std::string name;
  std::optional<std::string> bpm;
  std::optional<std::string> hex;
  bool private_ = false;

  bool operator==(const Family&) const = default;
};

struct Style {
  std::string code;
  std::string name;
  bool private_ = false;
  bool hidden = false;

  bool operator==(const Style&) const = default;
};

struct Genre {
  std::string code;
  std::string name;
  std::optional<std::string> short_;
  std::optional<std::string> family;
  std::vector<Style> styles;
  bool custom = false;
  std::vector<std::string> references;
  std::optional<std::string> definition;
  std::vector<std::string> not_;
  std::optional<std::string> bpm;
  bool private_ = false;
  bool hidden = false;
  bool deprecated = false;
  std::optional<std::string> replaced_by;

  bool operator==(const Genre&) const = default;
};

struct Label {
  std::string tag;
  std::string name;
  std::optional<std::string> group;
  std::optional<std::string> key;
  std::optional<std::string> description;
  bool private_ = false;

  bool operator==(const Label&) const = default;
};

// The standard's identity as a taxonomy carries it.
struct Standard {
  std::string name;
  std::string version;

  bool operator==(const Standard&) const = default;
};

// The top level of the standard's text. After `read_standard`, each genre's `replaced_by` holds
// the `use` of its table (the standard never takes `replaced_by` from its own text).
struct RawStandard {
  std::string standard;
  std::string version;
  std::vector<Energy> energy;
  std::vector<Family> family;
  std::vector<Genre> genre;
  std::vector<Label> label;

  bool operator==(const RawStandard&) const = default;
};

// A second reading of the standard's text that sees only each genre's successor.
struct Replacement {
  std::string code;
  std::optional<std::string> use;

  bool operator==(const Replacement&) const = default;
};

struct Replacements {
  std::vector<Replacement> genre;

  bool operator==(const Replacements&) const = default;
};

// A style the user adds to one of the standard's genres (a `[[style]]` table of taxonomy.toml).
struct AddedStyle {
  std::string genre;
  std::string code;
  std::string name;

  bool operator==(const AddedStyle&) const = default;
};

// The user's taxonomy.toml as read.
struct Additions {
  std::vector<std::string> hidden;
  std::vector<Family> family;
  std::vector<Genre> genre;
  std::vector<AddedStyle> style;
  std::vector<Label> label;
  // None when the file has no `keys`: the default key table applies. Present but empty: no keys.
  std::optional<std::map<std::string, std::string>> keys;
  std::map<std::string, std::string> aliases;

  bool operator==(const Additions&) const = default;
};

}  // namespace morvel_core::taxonomy
