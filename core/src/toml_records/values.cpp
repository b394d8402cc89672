// Plain values read from a toml++ node: texts, flags, numbers, lists, maps and enumerations.

#include <fmt/format.h>

#include "morvel_core/toml_records.hpp"

namespace morvel_core::toml_records {

// Turns single TOML nodes into C++ values with strict type checks; the one conversion between
// types is an integer read as f64. Each reader returns a value or throws through fail_type or
// fail_at, which is why no return follows a failing call. Lists and maps extend the path for each
// entry, so an error names the exact element, such as `a[1]`.
std::string read_text(const toml::node& node, const KeyPath& path) {
  if (const auto* v = node.as_string()) return v->get();
  fail_type(node, "a string", path);
}

bool read_flag(const toml::node& node, const KeyPath& path) {
  if (const auto* v = node.as_boolean()) return v->get();
  fail_type(node, "a boolean", path);
}

std::int64_t read_integer(const toml::node& node, const KeyPath& path, std::int64_t min, std::int64_t max,
                          std::string_view type) {
  const auto* v = node.as_integer();
  if (v == nullptr) fail_type(node, type, path);
  const std::int64_t n = v->get();
  // Both bounds are inclusive: with a max of 255, 255 passes and 256 fails. The message reuses
  // `type`, so both failures name the same expectation.
  if (n < min || n > max) fail_at(node, fmt::format("invalid value: integer `{}`, expected {}", n, type), path);
  return n;
}

std::int32_t read_int32(const toml::node& node, const KeyPath& path) { return read_int<std::int32_t>(node, path); }

double read_f64(const toml::node& node, const KeyPath& path) {
  if (const auto* v = node.as_floating_point()) return v->get();
  // `3` is accepted as 3.0; integers beyond 2^53 in magnitude may be rounded by the cast.
  if (const auto* v = node.as_integer()) return static_cast<double>(v->get());
  fail_type(node, "f64", path);
}

std::vector<std::string> read_texts(const toml::node& node, const KeyPath& path) {
  const toml::array* array = node.as_array();
  if (array == nullptr) fail_type(node, "a sequence", path);
  std::vector<std::string> out;
  out.reserve(array->size());
  // The path made by at() is a temporary that lives until read_text returns or throws, long enough
  // for the error to render it.
  for (std::size_t i = 0; i < array->size(); ++i) out.push_back(read_text(*array->get(i), path.at(i)));
  return out;
}

std::map<std::string, std::string> read_text_map(const toml::node& node, const KeyPath& path) {
  const toml::table* table = node.as_table();
  if (table == nullptr) fail_type(node, "a map", path);
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : *table) {
    out.emplace(std::string(key.str()), read_text(value, path.child(key.str())));
  }
  return out;
}

// Returns the index into `names`. A variant is written as a string or as a table with a single
// entry whose value is an empty table or array: "fast" and { fast = {} } give the same index.
std::size_t read_variant(const toml::node& node, const KeyPath& path, std::span<const std::string_view> names) {
  const auto position = [&](std::string_view text, const toml::source_region& where) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) return i;
    }
    fail_at(where, fmt::format("unknown variant `{}`, expected {}", text, one_of(names)), path);
  };
  if (const auto* v = node.as_string()) return position(v->get(), node.source());
  const toml::table* table = node.as_table();
  if (table == nullptr) fail_at(node, "wanted string or table", path);
  if (table->size() != 1) fail_at(node, fmt::format("wanted exactly 1 element, found {} elements", table->size()), path);
  const auto first = table->begin();  // the entry refers into the iterator: keep it alive
  const auto& [key, value] = *first;
  // Looked up before the value is examined, so an unknown name is reported ahead of a value that
  // isn't empty.
  const std::size_t index = position(key.str(), key.source());
  const bool empty = (value.is_table() && value.as_table()->empty()) || (value.is_array() && value.as_array()->empty());
  if (!empty) fail_type(value, fmt::format("unit variant `{}`", key.str()), path);
  return index;
}

}  // namespace morvel_core::toml_records
