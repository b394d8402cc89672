// Key paths, the reader's error, and how its messages show values and names.

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "morvel_core/escape.hpp"
#include "morvel_core/toml_records.hpp"

namespace morvel_core::toml_records {
namespace {

std::string located(const std::string& message, const std::string& key_path, std::uint32_t line,
                    std::uint32_t column) {
  std::string out = message;
  if (!key_path.empty()) out += fmt::format(" in `{}`", key_path);
  if (line > 0) out += fmt::format(" at line {}, column {}", line, column);
  return out;
}

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", v);
  // A whole number may format without a point and then look like an integer, so `2` becomes `2.0`,
  // while `1e+30` stays. NaN and the infinities must have left before this, or they would gain
  // ".0" too.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string KeyPath::text() const {
  std::vector<const KeyPath*> chain;
  // The links run from the innermost part to the root, hence the reversed walk below; every parent
  // must still be alive here.
  for (const KeyPath* p = this; p != nullptr; p = p->parent) chain.push_back(p);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const KeyPath& p = **it;
    if (p.is_index) {
      out += fmt::format("[{}]", p.index);
    } else if (!p.key.empty()) {
      // No dot at the start: key `a`, index 2 and key `b` give `a[2].b`.
      if (!out.empty()) out += '.';
      out += p.key;
    }
  }
  return out;
}

RecordError::RecordError(std::string message, std::string key_path, std::uint32_t line, std::uint32_t column)
    : std::runtime_error(located(message, key_path, line, column)),
      message_(std::move(message)),
      key_path_(std::move(key_path)),
      line_(line),
      column_(column) {}

toml::table parse_document(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    throw RecordError(std::string(e.description()), "", e.source().begin.line, e.source().begin.column);
  }
}

std::string describe_value(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "string " + text::escape(*node.value<std::string_view>(), {.quoted = true});
    case toml::node_type::integer: return fmt::format("integer `{}`", *node.value<std::int64_t>());
    case toml::node_type::floating_point: return fmt::format("floating point `{}`", float_text(*node.value<double>()));
    case toml::node_type::boolean: return fmt::format("boolean `{}`", *node.value<bool>());
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    default: return "datetime";
  }
}

std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
  return out;
}

void fail_at(const toml::source_region& where, std::string message, const KeyPath& path) {
  throw RecordError(std::move(message), path.text(), where.begin.line, where.begin.column);
}

void fail_at(const toml::node& node, std::string message, const KeyPath& path) {
  fail_at(node.source(), std::move(message), path);
}

void fail_type(const toml::node& node, std::string_view expected, const KeyPath& path) {
  fail_at(node, fmt::format("invalid type: {}, expected {}", describe_value(node), expected), path);
}

}  // namespace morvel_core::toml_records
