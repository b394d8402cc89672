#pragma once
// What the taxonomy edits share: normalising the texts of an edit, and running a change of the
// document through to the save.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morvel_core/taxonomy/taxonomy.hpp"
#include "morvel_core/toml_edit.hpp"

namespace morvel_core::taxonomy::detail {

// Full Unicode upper case.
std::string upper(std::string_view s);
// The first character in upper case (full Unicode mapping), the rest unchanged.
std::string capitalised(std::string_view s);

// An edit's code: trimmed and upper-cased.
std::string normal_code(std::string_view code);
// A text trimmed of white space at both ends; the empty text when absent.
std::string trimmed(const std::optional<std::string>& text);

// Under the edit lock: takes the document of `current`, applies `change` to it and commits it. A change
// the document refuses (toml_edit::EditError) becomes TaxonomyError::invalid.
std::shared_ptr<const Taxonomy> edit(const Taxonomy& current, const std::function<void(toml_edit::Document&)>& change);

// A test that a value is the text `s` exactly.
inline std::function<bool(const toml_edit::Value&)> is_text(std::string_view s) {
  return [s](const toml_edit::Value& v) { return v.is_string_equal(s); };
}

// Turns the document's refusal of a change into TaxonomyError::invalid.
template <typename Fn>
auto guarded(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const toml_edit::EditError& e) {
    throw TaxonomyError::invalid(e.what());
  }
}

}  // namespace morvel_core::taxonomy::detail
