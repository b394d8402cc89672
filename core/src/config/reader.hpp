#pragma once
// The reading rules of config.toml, shared by its sections: records read from a table (keys in
// ascending byte order, undeclared keys refused or skipped, absent required keys reported last) or
// from an array by position, enumerations, texts, lists, booleans and ranged integers. Every
// failure is a ReaderError naming the message, the key path and where the value stands.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "morvel_core/config.hpp"

namespace morvel_core::config::reader {

[[noreturn]] void fail(const toml::source_region& at, const std::string& path, std::string message);
[[noreturn]] void fail(const toml::node& at, const std::string& path, std::string message);

// How serde-style messages show a value found: string "x", integer `5`, floating point `1.5`,
// boolean `true`, sequence, map, datetime.
std::string unexpected(const toml::node& node);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);
// "a.b", or "b" when a is empty.
std::string join(const std::string& path, std::string_view key);

std::string read_string(const toml::node& node, const std::string& path);
bool read_bool(const toml::node& node, const std::string& path);
// An integer from 0 to `max`; `type_name` ("u8", "u16", "u32", "u64") names the range in messages.
std::uint64_t read_unsigned(const toml::node& node, const std::string& path, std::uint64_t max,
                            std::string_view type_name);
// A float, or an integer taken as the same value.
double read_f64(const toml::node& node, const std::string& path);
std::vector<std::string> read_string_list(const toml::node& node, const std::string& path);
// One of `names` (exactly as written); returns its index. Also takes { name = {} } and { name = [] }.
std::size_t read_enum_index(const toml::node& node, const std::string& path, std::span<const std::string_view> names);

template <typename E, std::size_t N>
E read_enum(const toml::node& node, const std::string& path, const std::array<std::string_view, N>& names) {
  return static_cast<E>(read_enum_index(node, path, names));
}

template <typename T>
struct Field {
  std::string_view name;
  bool required = false;         // absent from a table: "missing field"
  bool needed_in_array = false;  // absent from the array form: wrong length
  std::function<void(T&, const toml::node&, const std::string&)> read;
};

template <typename T>
struct Record {
  std::string_view type_name;    // "struct ServerConfig", in wrong-type messages
  std::string_view length_name;  // "struct AuthConfig with 2 elements", in wrong-length messages
  bool ignore_undeclared = false;
  std::vector<Field<T>> fields;
};

template <typename T>
T read_record(const toml::node& node, const std::string& path, const Record<T>& spec) {
  T record{};
  if (const toml::table* table = node.as_table()) {
    std::vector<bool> seen(spec.fields.size(), false);
    for (auto&& [key, value] : *table) {  // a toml::table keeps its keys in ascending byte order
      std::size_t i = 0;
      while (i < spec.fields.size() && spec.fields[i].name != key.str()) ++i;
      const std::string child = join(path, key.str());
      if (i == spec.fields.size()) {
        if (spec.ignore_undeclared) continue;
        std::vector<std::string_view> names;
        for (const auto& f : spec.fields) names.push_back(f.name);
        fail(key.source(), child, "unknown field `" + std::string(key.str()) + "`, expected " + one_of(names));
      }
      spec.fields[i].read(record, value, child);
      seen[i] = true;
    }
    for (std::size_t i = 0; i < spec.fields.size(); ++i)
      if (spec.fields[i].required && !seen[i])
        fail(node, path, "missing field `" + std::string(spec.fields[i].name) + "`");
    return record;
  }
  if (const toml::array* array = node.as_array()) {
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      if (i < array->size()) {
        spec.fields[i].read(record, *array->get(i), join(path, spec.fields[i].name));
      } else if (spec.fields[i].required || spec.fields[i].needed_in_array) {
        fail(node, path, "invalid length " + std::to_string(array->size()) + ", expected " + std::string(spec.length_name));
      }
    }
    return record;
  }
  fail(node, path, "invalid type: " + unexpected(node) + ", expected " + std::string(spec.type_name));
}

}  // namespace morvel_core::config::reader
