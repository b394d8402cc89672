#pragma once
// The document's sections and key/value lines, private to the editor.

#include "morvel_core/toml_edit.hpp"

#include <string>
#include <vector>

namespace morvel_core::toml_edit::detail {

// One key = value line (the value may run over several lines).
struct Entry {
  std::string leading;   // comment and blank lines above it, line ends included
  std::string key_text;  // from the start of the line through "=": indentation, key as written, spaces
  Path key;              // the decoded (dotted) key
  std::string prefix;    // between "=" and the value
  Value value;
  std::string suffix;    // after the value: spaces and a comment
  std::string eol;       // "\n" or "\r\n"
};

// The root table (no header) or one [table] / [[array]] section with its lines.
struct Section {
  std::string leading;  // comment and blank lines above the header
  bool has_header = false;
  bool is_array = false;
  Path path;
  std::string header_text;  // the header line as written, without its line end
  std::string eol;
  std::vector<Entry> entries;
  std::string trailing;  // comment lines after its last key that were the end of the file once
};

bool starts_with(const Path& path, const Path& prefix);
Path joined(const Path& a, std::string_view key);

}  // namespace morvel_core::toml_edit::detail
