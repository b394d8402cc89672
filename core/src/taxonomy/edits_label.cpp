// Edits of labels: the user's own labels whole, and the shortcut key of any label.

#include <fmt/format.h>

#include "edit_support.hpp"
#include "morvel_core/taxonomy/edits.hpp"
#include "morvel_core/text.hpp"

namespace morvel_core::taxonomy {

using toml_edit::Document;
using toml_edit::ItemKind;
using toml_edit::Table;
using toml_edit::Value;

namespace {

// Trims and lowers, so " Vocal " and "vocal" are one tag. A missing tag gives an empty string.
std::string normal_tag(const std::optional<std::string>& tag) {
  return tag ? text::to_lower(text::trim(*tag)) : std::string();
}

// A blank text is none.
std::optional<std::string> nonblank(const std::optional<std::string>& t) {
  std::string s = detail::trimmed(t);
  if (s.empty()) return std::nullopt;
  return s;
}

// The label is the one from before the edit; update_label still reads its old key from it while
// the document changes.
const Label& existing_label(const Taxonomy& t, std::string_view tag) {
  const Label* label = t.label(tag);
  if (label == nullptr) throw TaxonomyError::not_found(fmt::format("no label {}", tag));
  return *label;
}

// A fixed text of a standard label: an edit that has the field must give the current text.
bool changes(const std::optional<std::string>& edit, const std::optional<std::string>& current) {
  return edit && (!current || text::trim(*edit) != *current);
}

}  // namespace

std::shared_ptr<const Taxonomy> Taxonomy::add_label(const LabelEdit& edit) const {
  const std::string tag = normal_tag(edit.tag);
  // The lookup covers own and standard labels alike, so an own label can't take a standard tag;
  // only the message differs.
  if (const Label* existing = label(tag)) {
    throw TaxonomyError::invalid(existing->private_ ? fmt::format("label {} already exists", tag)
                                                    : fmt::format("#{} is already one of the standard's labels", tag));
  }
  return detail::edit(*this, [&](Document& doc) {
    auto table = tables(doc, "label").append();
    table.set("tag", Value(tag));
    table.set("name", Value(detail::trimmed(edit.name)));
    if (const auto group = nonblank(edit.group)) table.set("group", Value(*group));
    if (const auto description = nonblank(edit.description)) table.set("description", Value(*description));
    // The key is stored under the tag in the keys table, not in the label's own table. That is
    // what lets a standard label, which has no table here, have its key changed too.
    if (const auto key = nonblank(edit.key)) keys_table(labels_, doc).set(tag, Value(*key));
  });
}

std::shared_ptr<const Taxonomy> Taxonomy::update_label(std::string_view tag, const LabelEdit& edit) const {
  const Label& current = existing_label(*this, tag);
  std::string new_tag(tag);
  if (edit.tag) {
    std::string normal = normal_tag(edit.tag);
    // For the label "vocal" an edit with " Vocal " normalises to the same tag, so it is neither a
    // rename nor a clash with itself.
    if (normal != tag) {
      if (!current.private_) throw TaxonomyError::invalid(fmt::format("#{} is an Halvex label: only its key can change", tag));
      if (label(normal) != nullptr) throw TaxonomyError::invalid(fmt::format("label {} already exists", normal));
      new_tag = std::move(normal);
    }
  }
  const bool rename = new_tag != tag;
  // The key is left out of this check on purpose of the rule that any label's key may change.
  if (!current.private_ && (changes(edit.name, current.name) || changes(edit.group, current.group) ||
                            changes(edit.description, current.description)))
    throw TaxonomyError::invalid(fmt::format("#{} is an Halvex label: only its key can change", tag));

  return detail::edit(*this, [&](Document& doc) {
    if (current.private_) {
      // The table is looked up by the old tag, before the new one is written.
      auto table = table_where(doc, "label", "tag", detail::is_text(tag));
      if (!table) throw TaxonomyError::not_found(fmt::format("no label {}", tag));
      if (rename) table->set("tag", Value(new_tag));
      if (edit.name) table->set("name", Value(detail::trimmed(edit.name)));
      if (edit.group) set_opt(*table, "group", edit.group);
      if (edit.description) set_opt(*table, "description", edit.description);
    }
    // With the same tag and no key in the edit, the keys table is not touched, and neither is its
    // order.
    if (!edit.key && !rename) return;
    // A rename without a key carries the current key over to the new tag. A blank key in the edit
    // means none, so the entry is removed and not put back.
    const std::optional<std::string> wanted = edit.key ? nonblank(edit.key) : current.key;
    Table keys = keys_table(labels_, doc);
    // The changed line goes to the end of [keys] with its comments, above it and after its value.
    const std::string comments = keys.comments(tag);
    // Comments and decor are read before the removal, since the entry that holds them is then
    // gone.
    const std::optional<toml_edit::Decor> decor = keys.decor(tag);
    keys.remove(tag);
    if (!wanted) return;
    keys.set(new_tag, Value(*wanted), decor.value_or(toml_edit::Decor{}));
    if (!comments.empty()) keys.set_comments(new_tag, comments);
  });
}

// Both places that know the tag are cleared: the [[label]] tables and the keys. A key left behind
// would name a label that no longer exists.
std::shared_ptr<const Taxonomy> Taxonomy::delete_label(std::string_view tag) const {
  const Label& current = existing_label(*this, tag);
  if (!current.private_) throw TaxonomyError::invalid(fmt::format("#{} is an Halvex label: it can't be deleted", tag));
  return detail::edit(*this, [&](Document& doc) {
    tables(doc, "label").remove_if([&](const Table& t) {
      const Value* v = t.get("tag");
      return v != nullptr && v->is_string_equal(tag);
    });
    // The keys can be written in several forms, and each is edited in the form it has. When there
    // are none, nothing is removed.
    switch (doc.kind("keys")) {
      case ItemKind::Table: doc.table("keys")->remove(tag); break;
      case ItemKind::Value:
        // An inline table: the entry goes from it, the rest stays as written.
        if (Value* keys = doc.root().get_mut("keys"); keys->is_inline_table()) keys->remove(tag);
        break;
      case ItemKind::ImplicitTable: keys_table(labels_, doc).remove(tag); break;
      default: break;
    }
  });
}

}  // namespace morvel_core::taxonomy
