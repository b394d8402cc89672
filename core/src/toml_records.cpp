/*
 * Turns a TOML tree from toml++ into typed C++ values and reports the first problem met as a
 * RecordError with message, key path and position. parse_document() makes the tree; a RecordReader
 * then takes one table or array of it and fetches its fields call by call, passing the nodes it
 * finds to the read functions. KeyPath objects point to their parents and are turned into text
 * when an error is raised. The field calls must follow the record's field order, because an array
 * is read by position. refuse_unknown_keys() and finish() belong after the last field call.
 */
#include "morvel_core/toml_records.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace morvel_core::toml_records {
namespace {

std::string located(const std::string& message, const std::string& key_path, std::uint32_t line,
                    std::uint32_t column) {
  std::string out = message;
  if (!key_path.empty()) out += fmt::format(" in `{}`", key_path);
  if (line > 0) out += fmt::format(" at line {}, column {}", line, column);
  return out;
}

// A string as a quoted, escaped literal, the way the messages show it.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out.push_back(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", v);
  // Keeps a whole number recognisable as floating point in a message: 3.0 would otherwise be shown
  // as 3.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

RecordError error_at(const toml::node& node, std::string message, const KeyPath& path) {
  const auto& begin = node.source().begin;
  return RecordError(std::move(message), path.text(), begin.line, begin.column);
}

}  // namespace

// Follows the parent pointers up to the root, then writes the chain in reverse, giving for example
// "items[2].name". Parts with an empty key add nothing, and no dot is put at the very start. The
// parents are not owned, so they must still exist when this runs.
std::string KeyPath::text() const {
  std::vector<const KeyPath*> chain;
  for (const KeyPath* p = this; p != nullptr; p = p->parent) chain.push_back(p);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const KeyPath& p = **it;
    if (p.is_index) {
      out += fmt::format("[{}]", p.index);
    } else if (!p.key.empty()) {
      if (!out.empty()) out += '.';
      out += p.key;
    }
  }
  return out;
}

// The base class is initialised first, so located() reads message and key_path before they are
// moved into the members.
RecordError::RecordError(std::string message, std::string key_path, std::uint32_t line, std::uint32_t column)
    : std::runtime_error(located(message, key_path, line, column)),
      message_(std::move(message)),
      key_path_(std::move(key_path)),
      line_(line),
      column_(column) {}

// Turns the parser's exception into a RecordError, so a syntax error reaches the caller in the
// same form as a wrong field. There is no key path yet, just a position.
toml::table parse_document(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    throw RecordError(std::string(e.description()), "", e.source().begin.line, e.source().begin.column);
  }
}

// The results of value() are dereferenced without a check because the node's type has just been
// matched. Dates, times and their combination share the default case.
std::string describe_value(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "string " + quoted(*node.value<std::string_view>());
    case toml::node_type::integer: return fmt::format("integer `{}`", *node.value<std::int64_t>());
    case toml::node_type::floating_point: return fmt::format("floating point `{}`", float_text(*node.value<double>()));
    case toml::node_type::boolean: return fmt::format("boolean `{}`", *node.value<bool>());
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    default: return "datetime";
  }
}

// Always throws; read_text() and read_flag() rely on that and have no return after it. For the
// integer 5 read as text, the message is "invalid type: integer `5`, expected a string".
void fail_type(const toml::node& node, std::string_view expected, const KeyPath& path) {
  throw error_at(node, fmt::format("invalid type: {}, expected {}", describe_value(node), expected), path);
}

void fail_at(const toml::node& node, std::string message, const KeyPath& path) {
  throw error_at(node, std::move(message), path);
}

std::string read_text(const toml::node& node, const KeyPath& path) {
  if (const auto* v = node.as_string()) return v->get();
  fail_type(node, "a string", path);
}

bool read_flag(const toml::node& node, const KeyPath& path) {
  if (const auto* v = node.as_boolean()) return v->get();
  fail_type(node, "a boolean", path);
}

// min and max are both allowed values. type is the wording for the messages: 3000000000 read by
// read_int32() gives "invalid value: integer `3000000000`, expected i32".
std::int64_t read_integer(const toml::node& node, const KeyPath& path, std::int64_t min, std::int64_t max,
                          std::string_view type) {
  const auto* v = node.as_integer();
  if (v == nullptr) fail_type(node, type, path);
  const std::int64_t n = v->get();
  if (n < min || n > max) fail_at(node, fmt::format("invalid value: integer `{}`, expected {}", n, type), path);
  return n;
}

std::int32_t read_int32(const toml::node& node, const KeyPath& path) {
  // The cast can't lose anything, as the range has been checked by then.
  return static_cast<std::int32_t>(
      read_integer(node, path, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), "i32"));
}

std::vector<std::string> read_texts(const toml::node& node, const KeyPath& path) {
  const toml::array* array = node.as_array();
  if (array == nullptr) fail_type(node, "a sequence", path);
  std::vector<std::string> out;
  out.reserve(array->size());
  // The index goes into the path, so a wrong third item of "files" is reported in `files[2]`.
  for (std::size_t i = 0; i < array->size(); ++i) out.push_back(read_text(*array->get(i), path.at(i)));
  return out;
}

std::map<std::string, std::string> read_text_map(const toml::node& node, const KeyPath& path) {
  const toml::table* table = node.as_table();
  if (table == nullptr) fail_type(node, "a map", path);
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : *table) {
    // Keys in a TOML table are unique, so emplace never meets one that is already there.
    out.emplace(std::string(key.str()), read_text(value, path.child(key.str())));
  }
  return out;
}

// Accepts a table, whose fields are found by key, or an array, whose fields are found by position;
// anything else is refused. Later methods tell the two apart by which pointer is set. fields is
// used just for the message about an array that is too short.
RecordReader::RecordReader(const toml::node& node, std::string_view record, std::size_t fields, const KeyPath& path)
    : node_(node), record_(record), fields_(fields), path_(path) {
  table_ = node.as_table();
  if (table_ == nullptr) array_ = node.as_array();
  if (table_ == nullptr && array_ == nullptr) fail_type(node, fmt::format("struct {}", record), path);
}

// Must be called before next(), which moves position_ on; afterwards an array field would be
// reported one place too far.
KeyPath RecordReader::field_path(std::string_view key) const {
  return array_ != nullptr ? path_.at(position_) : path_.child(key);
}

// Fetches one field, or null if it is absent. In a table, the key is noted for
// refuse_unknown_keys(), and a missing required field is remembered for finish(). In an array, a
// missing required field throws at once.
const toml::node* RecordReader::next(std::string_view key, bool required) {
  const std::size_t position = position_++;
  if (table_ != nullptr) {
    asked_.push_back(key);
    const toml::node* node = table_->get(key);
    // Keeps the first missing field and goes on, so a wrong type in a later field is reported
    // before the missing one.
    if (node == nullptr && required && !missing_) {
      missing_ = true;
      first_missing_ = key;
    }
    return node;
  }
  if (position < array_->size()) return array_->get(position);
  if (required) {
    // An array of 1 item for a record of 2 fields gives "invalid length 1", followed by the
    // record's name and "with 2 elements".
    fail_at(node_,
            fmt::format("invalid length {}, expected struct {} with {} element{}", array_->size(), record_, fields_,
                        fields_ == 1 ? "" : "s"),
            path_);
  }
  return nullptr;
}

// Returns an empty string when a table lacks the key. That is a placeholder: the result counts
// only once finish() has returned without throwing.
std::string RecordReader::required_text(std::string_view key) {
  const KeyPath path = field_path(key);
  const toml::node* node = next(key, true);
  return node == nullptr ? std::string() : read_text(*node, path);
}

// The placeholder for a missing key is 0, which can't be told from a real 0 until finish() has
// been called.
std::int32_t RecordReader::required_int32(std::string_view key) {
  const KeyPath path = field_path(key);
  const toml::node* node = next(key, true);
  return node == nullptr ? 0 : read_int32(*node, path);
}

// Just absence gives nullopt; a value of another type throws.
std::optional<std::string> RecordReader::text(std::string_view key) {
  const KeyPath path = field_path(key);
  const toml::node* node = next(key, false);
  if (node == nullptr) return std::nullopt;
  return read_text(*node, path);
}

// An absent flag is the same as false.
bool RecordReader::flag(std::string_view key) {
  const KeyPath path = field_path(key);
  const toml::node* node = next(key, false);
  return node != nullptr && read_flag(*node, path);
}

std::vector<std::string> RecordReader::texts(std::string_view key) {
  const KeyPath path = field_path(key);
  const toml::node* node = next(key, false);
  return node == nullptr ? std::vector<std::string>{} : read_texts(*node, path);
}

// Tells an absent map (nullopt) from an empty one; text_map_or_empty() is for callers to whom both
// are the same.
std::optional<std::map<std::string, std::string>> RecordReader::text_map(std::string_view key) {
  const KeyPath path = field_path(key);
  const toml::node* node = next(key, false);
  if (node == nullptr) return std::nullopt;
  return read_text_map(*node, path);
}

std::map<std::string, std::string> RecordReader::text_map_or_empty(std::string_view key) {
  auto m = text_map(key);
  return m ? std::move(*m) : std::map<std::string, std::string>{};
}

// Compares the table's keys with those asked for so far, so a field call made after this one would
// come too late and its key would be refused as unknown. An array has no keys to compare.
void RecordReader::refuse_unknown_keys() const {
  if (table_ == nullptr) return;
  for (const auto& [key, value] : *table_) {
    if (std::find(asked_.begin(), asked_.end(), key.str()) != asked_.end()) continue;
    std::string expected;
    if (asked_.empty()) {
      expected = "there are no fields";
    } else if (asked_.size() == 1) {
      expected = fmt::format("expected `{}`", asked_[0]);
    } else {
      expected = "expected one of ";
      for (std::size_t i = 0; i < asked_.size(); ++i) {
        expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", asked_[i]);
      }
    }
    // Points at the value of the unknown key and lists the known fields in the order they were
    // asked for.
    fail_at(value, fmt::format("unknown field `{}`, {}", key.str(), expected), path_.child(key.str()));
  }
}

// Throws for the first required key that a table lacked. The position is that of the record, as an
// absent field has none of its own.
void RecordReader::finish() const {
  if (missing_) fail_at(node_, fmt::format("missing field `{}`", first_missing_), path_);
}

}  // namespace morvel_core::toml_records
