#pragma once
// Reading typed records out of TOML with toml++.
//
// A record (a struct of named fields) is read from a table, or from an array holding its values
// in field order. Keys the record does not know are read past. Failures are RecordError, whose
// message() is one of the reader's sentences:
//   "missing field `{}`", "invalid type: {}, expected {}", "invalid value: {}, expected {}",
//   "invalid length {}, expected {}"
// and whose what() adds the key path and the line and column where it happened.
//
// Usage, one call per field in declaration order:
//   Style read_style(const toml::node& node, const toml_records::KeyPath& path) {
//     toml_records::RecordReader r(node, "Style", 4, path);
//     Style s;
//     s.code = r.required_text("code");
//     s.name = r.required_text("name");
//     s.private_ = r.flag("private");
//     s.hidden = r.flag("hidden");
//     r.finish();
//     return s;
//   }

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

namespace morvel_core::toml_records {

// Where a value sits below the document's root, as a chain of keys and array positions. Only
// turned into text ("genre[3].styles[0]") when an error is reported.
struct KeyPath {
  const KeyPath* parent = nullptr;
  std::string_view key;
  std::size_t index = 0;
  bool is_index = false;

  KeyPath child(std::string_view k) const { return KeyPath{this, k, 0, false}; }
  KeyPath at(std::size_t i) const { return KeyPath{this, {}, i, true}; }
  std::string text() const;
};

class RecordError : public std::runtime_error {
 public:
  RecordError(std::string message, std::string key_path, std::uint32_t line, std::uint32_t column);

  // The reader's sentence alone, such as "missing field `code`".
  const std::string& message() const noexcept { return message_; }
  // The key path of the value ("genre[3].styles"), empty at the top level.
  const std::string& key_path() const noexcept { return key_path_; }
  // 1-based; 0 when unknown.
  std::uint32_t line() const noexcept { return line_; }
  std::uint32_t column() const noexcept { return column_; }

 private:
  std::string message_;
  std::string key_path_;
  std::uint32_t line_;
  std::uint32_t column_;
};

// Parses a whole TOML document. A syntax error becomes a RecordError with toml++'s description
// and the line and column of the problem.
toml::table parse_document(std::string_view text);

// How a value is named in "invalid type" messages: `string "x"`, "integer `5`", "boolean `true`",
// "floating point `1.5`", "sequence", "map", "datetime".
std::string describe_value(const toml::node& node);

// Fails with "invalid type: {}, expected {}" for the node.
[[noreturn]] void fail_type(const toml::node& node, std::string_view expected, const KeyPath& path);
// Fails with any message, located at the node.
[[noreturn]] void fail_at(const toml::node& node, std::string message, const KeyPath& path);

// Plain values read from a node. Expected texts: "a string", "a boolean", "i32", "a sequence", "a map".
std::string read_text(const toml::node& node, const KeyPath& path);
bool read_flag(const toml::node& node, const KeyPath& path);
std::int32_t read_int32(const toml::node& node, const KeyPath& path);
// An integer within [min, max]; `type` names it in messages ("u16", "u64"): out of range gives
// "invalid value: integer `{}`, expected {type}".
std::int64_t read_integer(const toml::node& node, const KeyPath& path, std::int64_t min, std::int64_t max,
                          std::string_view type);
std::vector<std::string> read_texts(const toml::node& node, const KeyPath& path);
std::map<std::string, std::string> read_text_map(const toml::node& node, const KeyPath& path);

class RecordReader {
 public:
  // `record` names the record in messages ("Genre" gives "struct Genre" and
  // "struct Genre with 14 elements"); `fields` is its number of fields.
  RecordReader(const toml::node& node, std::string_view record, std::size_t fields, const KeyPath& path);

  // Each call reads the next field in declaration order: from the table by key, or from the
  // array by position. Required fields that are absent are reported by finish() (the first in
  // field order) for a table, and at once as "invalid length" for an array.
  std::string required_text(std::string_view key);
  std::int32_t required_int32(std::string_view key);
  // Integers of another width, named in messages by `type` ("u16", "u64", "i64").
  template <class Int>
  Int required_int(std::string_view key, std::string_view type) {
    return int_field<Int>(key, type, true).value_or(Int{});
  }
  template <class Int>
  std::optional<Int> int_value(std::string_view key, std::string_view type) {
    return int_field<Int>(key, type, false);
  }
  std::optional<std::string> text(std::string_view key);
  bool flag(std::string_view key);
  std::vector<std::string> texts(std::string_view key);
  std::optional<std::map<std::string, std::string>> text_map(std::string_view key);
  std::map<std::string, std::string> text_map_or_empty(std::string_view key);

  // A list of records; `read_one(node, path)` reads one element.
  template <class F>
  auto records(std::string_view key, F&& read_one, bool required = false)
      -> std::vector<decltype(read_one(std::declval<const toml::node&>(), std::declval<const KeyPath&>()))> {
    std::vector<decltype(read_one(std::declval<const toml::node&>(), std::declval<const KeyPath&>()))> out;
    const KeyPath path = field_path(key);
    const toml::node* node = next(key, required);
    if (node == nullptr) return out;
    const toml::array* array = node->as_array();
    if (array == nullptr) fail_type(*node, "a sequence", path);
    out.reserve(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) out.push_back(read_one(*array->get(i), path.at(i)));
    return out;
  }

  // For records that refuse keys they do not know: throws "unknown field `{}`, expected one of
  // `a`, `b`" for the first key of the table (in key order) that no earlier call asked for.
  void refuse_unknown_keys() const;

  // Throws the first missing required field, if any.
  void finish() const;

 private:
  template <class Int>
  std::optional<Int> int_field(std::string_view key, std::string_view type, bool required) {
    const KeyPath path = field_path(key);
    const toml::node* node = next(key, required);
    if (node == nullptr) return std::nullopt;
    return static_cast<Int>(read_integer(*node, path, static_cast<std::int64_t>(std::numeric_limits<Int>::min()),
                                         std::numeric_limits<Int>::max() > std::numeric_limits<std::int64_t>::max()
                                             ? std::numeric_limits<std::int64_t>::max()
                                             : static_cast<std::int64_t>(std::numeric_limits<Int>::max()),
                                         type));
  }

  const toml::node* next(std::string_view key, bool required);
  KeyPath field_path(std::string_view key) const;

  const toml::node& node_;
  const toml::table* table_ = nullptr;
  const toml::array* array_ = nullptr;
  std::string_view record_;
  std::size_t fields_;
  std::size_t position_ = 0;
  const KeyPath& path_;
  std::vector<std::string_view> asked_;
  std::string_view first_missing_;
  bool missing_ = false;
};

}  // namespace morvel_core::toml_records
