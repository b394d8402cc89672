// The check of a text by toml++, the parser the program reads its TOML files with.

#include <toml++/toml.h>

#include "morvel_core/toml_edit.hpp"

namespace morvel_core::toml_edit {

ParseError::ParseError(std::string description, std::size_t line, std::size_t column)
    : std::runtime_error(description + " at line " + std::to_string(line) + ", column " + std::to_string(column)),
      description_(std::move(description)),
      line_(line),
      column_(column) {}

std::optional<ParseError> check(std::string_view text) {
  try {
    (void)toml::parse(text);
    return std::nullopt;
  } catch (const toml::parse_error& e) {
    return ParseError(std::string(e.description()), e.source().begin.line, e.source().begin.column);
  }
}

void require_valid(std::string_view text) {
  if (auto error = check(text)) throw *error;
}

}  // namespace morvel_core::toml_edit
