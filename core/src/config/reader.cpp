/*
 * Reads single TOML values into C++ types by strict rules. Each read function takes a node and its
 * dotted key path and either returns the value or leaves through fail(), which throws a
 * ReaderError with the place where the node stands in the text. unexpected() and one_of() word
 * what was found and what was wanted. Nothing is kept between calls; the record template in the
 * header combines these functions, passing each value with the path built by join().
 */
#include "config/reader.hpp"

#include <cmath>

#include <fmt/format.h>

namespace morvel_core::config {

ReaderError::ReaderError(std::string message, std::string key_path, std::uint32_t line, std::uint32_t column)
    : std::runtime_error(std::move(message)), key_path_(std::move(key_path)), line_(line), column_(column) {}

std::string ReaderError::describe() const {
  std::string out = "TOML parse error";
  if (line_ > 0) out += fmt::format(" at line {}, column {}", line_, column_);
  if (!key_path_.empty()) out += fmt::format(" in `{}`", key_path_);
  out += ": ";
  out += what();
  return out;
}

namespace reader {

// Every failure in this namespace ends here. It never returns, which is why callers can end on it
// without a return statement.
void fail(const toml::source_region& at, const std::string& path, std::string message) {
  throw ReaderError(std::move(message), path, at.begin.line, at.begin.column);
}

void fail(const toml::node& at, const std::string& path, std::string message) { fail(at.source(), path, std::move(message)); }

std::string unexpected(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: {
      std::string out = "string \"";
      const std::string_view value = *node.value<std::string_view>();
      for (const char c : value) {
        // Quotes and backslashes are escaped so that the end of the quoted value stays clear in
        // the message.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      return out + "\"";
    }
    case toml::node_type::integer: return fmt::format("integer `{}`", *node.value<std::int64_t>());
    case toml::node_type::floating_point: {
      const double v = *node.value<double>();
      std::string text = fmt::format("{}", v);
      // fmt prints 3.0 as "3", which would look like an integer; this makes it "3.0". Text such as
      // "1e+20" already shows its type, and inf and nan are left as they are.
      if (std::isfinite(v) && text.find_first_of(".e") == std::string::npos) text += ".0";
      return "floating point `" + text + "`";
    }
    case toml::node_type::boolean: return fmt::format("boolean `{}`", *node.value<bool>());
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    // Dates, times and date-times share this one word.
    default: return "datetime";
  }
}

std::string one_of(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no fields";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  return out;
}

std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

namespace {
[[noreturn]] void wrong_type(const toml::node& node, const std::string& path, std::string_view expected) {
  fail(node, path, "invalid type: " + unexpected(node) + ", expected " + std::string(expected));
}
}  // namespace

std::string read_string(const toml::node& node, const std::string& path) {
  // value_exact makes no conversions, so port = "443" is not taken as a number, nor 443 as a
  // string.
  if (const auto v = node.value_exact<std::string>()) return *v;
  wrong_type(node, path, "a string");
}

bool read_bool(const toml::node& node, const std::string& path) {
  if (const auto v = node.value_exact<bool>()) return *v;
  wrong_type(node, path, "a boolean");
}

std::uint64_t read_unsigned(const toml::node& node, const std::string& path, std::uint64_t max,
                            std::string_view type_name) {
  const auto v = node.value_exact<std::int64_t>();
  if (!v) wrong_type(node, path, type_name);
  // The sign is tested before the cast, which would turn -1 into 18446744073709551615. For a u16
  // with max 65535, 70000 is refused with: invalid value: integer `70000`, expected u16.
  if (*v < 0 || static_cast<std::uint64_t>(*v) > max)
    fail(node, path, fmt::format("invalid value: integer `{}`, expected {}", *v, type_name));
  return static_cast<std::uint64_t>(*v);
}

double read_f64(const toml::node& node, const std::string& path) {
  if (const auto v = node.value_exact<double>()) return *v;
  // Lets a whole number stand without a decimal point: 5 becomes 5.0. Beyond 2^53 an integer may
  // be rounded.
  if (const auto v = node.value_exact<std::int64_t>()) return static_cast<double>(*v);
  wrong_type(node, path, "f64");
}

std::vector<std::string> read_string_list(const toml::node& node, const std::string& path) {
  const toml::array* array = node.as_array();
  if (!array) wrong_type(node, path, "a sequence");
  std::vector<std::string> out;
  out.reserve(array->size());
  // The index goes into the path, so a wrong second entry is reported under a key such as
  // `scan.extensions[1]`. Reading stops at the first one.
  for (std::size_t i = 0; i < array->size(); ++i) out.push_back(read_string(*array->get(i), fmt::format("{}[{}]", path, i)));
  return out;
}

// Takes the plain string "move" or the table { move = {} }; with the names "copy" and "move" both
// give 1. The caller casts the index to its enumeration, so names must be in enumerator order.
std::size_t read_enum_index(const toml::node& node, const std::string& path, std::span<const std::string_view> names) {
  // Takes the position separately because the name may be a string value or a table's key, and an
  // error should point at whichever it was.
  auto lookup = [&](std::string_view text, const toml::source_region& at) {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == text) return i;
    fail(at, path, "unknown variant `" + std::string(text) + "`, expected " + one_of(names));
  };
  if (const auto v = node.value_exact<std::string>()) return lookup(*v, node.source());
  const toml::table* table = node.as_table();
  if (!table) fail(node, path, "wanted string or table");
  if (table->size() != 1) fail(node, path, fmt::format("wanted exactly 1 element, found {} elements", table->size()));
  const auto first = table->begin();  // the entry refers into the iterator: keep it alive
  const auto& [key, value] = *first;
  const std::size_t index = lookup(key.str(), key.source());
  // These names carry no data, so the table form may hold nothing but an empty table or an empty
  // array.
  const bool empty = (value.is_table() && value.as_table()->empty()) || (value.is_array() && value.as_array()->empty());
  if (!empty) fail(value, path, "invalid type: " + unexpected(value) + ", expected unit variant `" + std::string(key.str()) + "`");
  return index;
}

}  // namespace reader
}  // namespace morvel_core::config
