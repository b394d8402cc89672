/*
 * Opens and closes an edit: text becomes a document to change, and its printed form goes through
 * the same Config::parse that loads the file, whose result is dropped.
 */
#include "config_edit/common.hpp"

namespace morvel_core::config_edit::detail {

toml_edit::Document read_document(std::string_view text, const std::filesystem::path& file) {
  try {
    return toml_edit::Document::parse(text);
  } catch (const toml_edit::ParseError& e) {
    throw config::ConfigError::parse(file, e.what());
  }
}

std::string validated(const toml_edit::Document& doc, const std::filesystem::path& file,
                      const std::filesystem::path& home) {
  std::string text = doc.print();
  (void)config::Config::parse(text, file, home);
  return text;
}

}  // namespace morvel_core::config_edit::detail
