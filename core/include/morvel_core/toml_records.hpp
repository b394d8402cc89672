#pragma once
// Reading typed records out of TOML with toml++: the one reader of every TOML record in the
// project (the taxonomy files and config.toml).
//
// A record (a struct of named fields) is read from a table, or from an array holding its values
// in field order. Failures are RecordError, whose message() is one of the reader's sentences:
//   "missing field `{}`", "unknown field `{}`, expected {}", "invalid type: {}, expected {}",
//   "invalid value: {}, expected {}", "invalid length {}, expected {}", "unknown variant `{}`, expected {}"
// and whose what() adds the key path and the line and column where it happened.
//
// Usage, one call per field in declaration order:
//   Style read_style(const toml::node& node, const toml_records::KeyPath& path) {
//     toml_records::RecordReader r(node, "Style", 4, path);
//     Style s;
//     s.code = r.required_text("code");
//     s.name = r.required_text("name");
//     s.private_ = r.flag("private");
//     r.read("hidden", s.hidden);  // the same, into a field that keeps its default when absent
//     r.finish();
//     return s;
//   }
// Rules choose how a table is treated: keys the record does not declare are read past unless
// `refuse_undeclared`; failures are reported field by field unless `key_order`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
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

// Names as the messages list them: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// Fails with "invalid type: {}, expected {}" for the node.
[[noreturn]] void fail_type(const toml::node& node, std::string_view expected, const KeyPath& path);
// Fails with any message, located at the node or at a stretch of the text (such as a key).
[[noreturn]] void fail_at(const toml::node& node, std::string message, const KeyPath& path);
[[noreturn]] void fail_at(const toml::source_region& where, std::string message, const KeyPath& path);

// Plain values read from a node. Expected texts: "a string", "a boolean", "i32", "f64",
// "a sequence", "a map".
std::string read_text(const toml::node& node, const KeyPath& path);
bool read_flag(const toml::node& node, const KeyPath& path);
std::int32_t read_int32(const toml::node& node, const KeyPath& path);
// A float, or an integer taken as the same value.
double read_f64(const toml::node& node, const KeyPath& path);
// An integer within [min, max]; `type` names it in messages ("u16", "u64"): out of range gives
// "invalid value: integer `{}`, expected {type}".
std::int64_t read_integer(const toml::node& node, const KeyPath& path, std::int64_t min, std::int64_t max,
                          std::string_view type);
std::vector<std::string> read_texts(const toml::node& node, const KeyPath& path);
std::map<std::string, std::string> read_text_map(const toml::node& node, const KeyPath& path);
// One of `names`, written exactly, case included; returns its position. An inline table with one
// key that is one of the names, holding an empty table or array, reads as that name too.
std::size_t read_variant(const toml::node& node, const KeyPath& path, std::span<const std::string_view> names);

// How an integer type is named in messages: "u8", "u16", "u32", "u64", "i32", "i64".
template <class Int>
constexpr std::string_view integer_name() {
  constexpr std::array<std::string_view, 4> u = {"u8", "u16", "u32", "u64"};
  constexpr std::array<std::string_view, 4> i = {"i8", "i16", "i32", "i64"};
  constexpr std::size_t at = sizeof(Int) == 1 ? 0 : sizeof(Int) == 2 ? 1 : sizeof(Int) == 4 ? 2 : 3;
  return std::is_signed_v<Int> ? i[at] : u[at];
}

// An integer of the type's range, named in messages by `type`.
template <class Int>
Int read_int(const toml::node& node, const KeyPath& path, std::string_view type = integer_name<Int>()) {
  constexpr std::int64_t max = std::numeric_limits<Int>::max() > std::numeric_limits<std::int64_t>::max()
                                   ? std::numeric_limits<std::int64_t>::max()
                                   : static_cast<std::int64_t>(std::numeric_limits<Int>::max());
  return static_cast<Int>(read_integer(node, path, static_cast<std::int64_t>(std::numeric_limits<Int>::min()), max, type));
}

template <class T>
inline constexpr bool k_unreadable = false;

// A value by its C++ type: std::string, bool, double, an integer type, a list of texts, a map of texts.
template <class T>
T read_value(const toml::node& node, const KeyPath& path) {
  if constexpr (std::is_same_v<T, std::string>) {
    return read_text(node, path);
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_flag(node, path);
  } else if constexpr (std::is_same_v<T, double>) {
    return read_f64(node, path);
  } else if constexpr (std::is_integral_v<T>) {
    return read_int<T>(node, path);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return read_texts(node, path);
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    return read_text_map(node, path);
  } else {
    static_assert(k_unreadable<T>, "no reader for this type");
  }
}

// When a field must be there. An absent `always` field fails the reading: "missing field" from a
// table, "invalid length" from an array too short for it. An `in_array` field may be absent from a
// table, but an array must reach it.
enum class Need { optional, in_array, always };

// How a record treats its table. The defaults read past undeclared keys and report failures in
// field order.
struct Rules {
  // A key the record does not declare fails with "unknown field `{}`, expected {}", listing the
  // fields in declared order.
  bool refuse_undeclared = false;
  // Failures are reported as if the table were read key by key in ascending byte order of its keys
  // (undeclared keys included); an absent required field still comes last.
  bool key_order = false;
  // A value of the array form is named by its field's key ("auth.mode"), not its position ("auth[0]").
  bool name_array_values = false;
};

class RecordReader {
 public:
  // `record` names the record in messages ("Genre" gives "struct Genre" and
  // "struct Genre with 14 elements"); `fields` is its number of fields.
  RecordReader(const toml::node& node, std::string_view record, std::size_t fields, const KeyPath& path,
               Rules rules = {});

  // Each call reads the next field in declaration order: from the table by key, or from the
  // array by position. Required fields that are absent are reported by finish() (the first in
  // field order) for a table, and at once as "invalid length" for an array.
  std::string required_text(std::string_view key);
  std::int32_t required_int32(std::string_view key);
  // Integers of another width, named in messages by `type` ("u16", "u64", "i64").
  template <class Int>
  Int required_int(std::string_view key, std::string_view type) {
    return int_field<Int>(key, type, Need::always).value_or(Int{});
  }
  template <class Int>
  std::optional<Int> int_value(std::string_view key, std::string_view type) {
    return int_field<Int>(key, type, Need::optional);
  }
  std::optional<std::string> text(std::string_view key);
  bool flag(std::string_view key);
  std::vector<std::string> texts(std::string_view key);
  std::optional<std::map<std::string, std::string>> text_map(std::string_view key);
  std::map<std::string, std::string> text_map_or_empty(std::string_view key);

  // Reads the next field into `out` when it is present; an absent field leaves `out` as it is (its
  // default). `T` is a type read_value reads, or an std::optional of one.
  template <class T>
  void read(std::string_view key, T& out, Need need = Need::optional) {
    take(key, need, [&out](const toml::node& n, const KeyPath& p) { out = read_value<value_type<T>>(n, p); });
  }
  // An enumeration whose enumerators stand in the order of `names` (see read_variant).
  template <class E, std::size_t N>
  void read_enum(std::string_view key, E& out, const std::array<std::string_view, N>& names, Need need = Need::optional) {
    take(key, need, [&](const toml::node& n, const KeyPath& p) { out = static_cast<E>(read_variant(n, p, names)); });
  }
  // Any value, with `read_one(node, path)`, such as a nested record.
  template <class T, class F>
  void read_with(std::string_view key, T& out, F&& read_one, Need need = Need::optional) {
    take(key, need, [&](const toml::node& n, const KeyPath& p) { out = read_one(n, p); });
  }

  // A list of records; `read_one(node, path)` reads one element.
  template <class F>
  auto records(std::string_view key, F&& read_one, bool required = false)
      -> std::vector<decltype(read_one(std::declval<const toml::node&>(), std::declval<const KeyPath&>()))> {
    std::vector<decltype(read_one(std::declval<const toml::node&>(), std::declval<const KeyPath&>()))> out;
    take(key, required ? Need::always : Need::optional, [&](const toml::node& node, const KeyPath& path) {
      const toml::array* array = node.as_array();
      if (array == nullptr) fail_type(node, "a sequence", path);
      out.reserve(array->size());
      for (std::size_t i = 0; i < array->size(); ++i) out.push_back(read_one(*array->get(i), path.at(i)));
    });
    return out;
  }

  // Throws "unknown field `{}`, expected one of `a`, `b`" for the first key of the table (in key
  // order) that no earlier call asked for. Unlike the `refuse_undeclared` rule, it lists two fields
  // as "one of `a`, `b`" and points at the value.
  void refuse_unknown_keys() const;

  // Throws the record's failure, if any: with `key_order`, the failure of the first key in key
  // order; with `refuse_undeclared`, an undeclared key; then the first missing required field.
  void finish() const;

 private:
  template <class T>
  struct unwrap {
    using type = T;
  };
  template <class T>
  struct unwrap<std::optional<T>> {
    using type = T;
  };
  template <class T>
  using value_type = typename unwrap<T>::type;

  // Reads the next field with `read(node, path)` when it is present. With `key_order` on a table,
  // a failure is held back for finish() instead of thrown.
  template <class F>
  void take(std::string_view key, Need need, F&& read) {
    const KeyPath path = field_path(key);
    const toml::node* node = next(key, need);
    if (node == nullptr) return;
    if (!rules_.key_order || table_ == nullptr) {
      read(*node, path);
      return;
    }
    try {
      read(*node, path);
    } catch (RecordError& e) {
      hold(key, std::move(e));
    }
  }

  template <class Int>
  std::optional<Int> int_field(std::string_view key, std::string_view type, Need need) {
    std::optional<Int> out;
    take(key, need, [&](const toml::node& n, const KeyPath& p) { out = read_int<Int>(n, p, type); });
    return out;
  }

  const toml::node* next(std::string_view key, Need need);
  KeyPath field_path(std::string_view key) const;
  void hold(std::string_view key, RecordError error);

  const toml::node& node_;
  const toml::table* table_ = nullptr;
  const toml::array* array_ = nullptr;
  std::string_view record_;
  std::size_t fields_;
  std::size_t position_ = 0;
  const KeyPath& path_;
  Rules rules_;
  std::vector<std::string_view> asked_;
  std::string_view first_missing_;
  bool missing_ = false;
  std::string held_key_;
  std::optional<RecordError> held_;
};

}  // namespace morvel_core::toml_records
