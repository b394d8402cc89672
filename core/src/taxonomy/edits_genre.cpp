// Edits of genres: the user's own genres whole; of the standard's genres only the user's own styles
// and the hidden flags.

#include <algorithm>

#include <fmt/format.h>

#include "edit_support.hpp"
#include "morvel_core/taxonomy/edits.hpp"
#include "morvel_core/text.hpp"

namespace morvel_core::taxonomy {

using toml_edit::Document;
using toml_edit::Table;
using toml_edit::Value;

namespace {

// An edit's style and a style of the genre are the same when their codes match without regard to
// ASCII case, the edit's code trimmed.
bool same_style(const StyleEdit& e, std::string_view code) { return text::iequals_ascii(text::trim(e.code), code); }

// The edit's list is taken as the complete list of styles the genre is to have, so a code for
// which this is false counts as dropped by the edit.
bool listed(const std::vector<StyleEdit>& edits, std::string_view code) {
  return std::any_of(edits.begin(), edits.end(), [&](const StyleEdit& e) { return same_style(e, code); });
}

// The genre comes from the taxonomy being edited, not from the document, so the edits below can
// still ask for its old code and old styles after the document has changed.
const Genre& existing_genre(const Taxonomy& t, std::string_view code) {
  const Genre* genre = t.genre(code);
  if (genre == nullptr) throw TaxonomyError::not_found(fmt::format("no genre with code {}", code));
  return *genre;
}

// Callers pass a code that has already gone through normal_code, and call this before the document
// is touched.
void refuse_taken_code(const Taxonomy& t, const std::string& code) {
  if (t.genre(code) != nullptr) throw TaxonomyError::invalid(fmt::format("genre code {} already exists", code));
}

// A fixed text of a standard genre: an edit that has the field must give the same text (an empty one
// only where the genre has none).
bool changes(const std::optional<std::string>& edit, const std::optional<std::string>& current) {
  // A field missing from the edit leaves the text alone. With the current text "Dub", an edit of "
  // Dub " is no change, while an empty one is, since it would clear the text.
  if (!edit) return false;
  const std::string_view t = text::trim(*edit);
  return t.empty() ? current.has_value() : t != current;
}

// Shows again every style of the genre that the edit's list no longer holds.
void show_dropped(Document& doc, const Genre& genre, const std::vector<StyleEdit>& edits, bool own_only) {
  // With own_only the standard's styles are passed over. Without this step the hidden list would
  // keep an entry such as "XAB.S1" for a style that is gone, and a later style with the same code
  // would start out hidden.
  for (const Style& s : genre.styles) {
    if ((own_only && !s.private_) || listed(edits, s.code)) continue;
    Taxonomy::set_hidden(doc, fmt::format("{}.{}", genre.code, s.code), false);
  }
}

struct OwnStyle {
  std::string code;
  std::string name;
};

// The [[style]] tables of one standard genre made to hold exactly `own`, in that order: a table that
// already holds the next style keeps its place and comments, the others go, the rest is appended.
void write_added_styles(Document& doc, std::string_view genre, const std::vector<OwnStyle>& own) {
  // One pass with a cursor into `own`. For tables A, B and own styles B, A: A is not the next
  // style and goes, B matches and stays, then A is appended, giving B, A. The code is compared
  // exactly, so a table that spells it otherwise than the normalised form is removed too and
  // written anew.
  auto styles = Taxonomy::tables(doc, "style");
  std::size_t next = 0;
  for (auto& table : styles.tables()) {
    const Value* g = table.get("genre");
    if (g == nullptr || !g->is_string_equal(genre)) continue;
    const Value* code = table.get("code");
    if (next < own.size() && code != nullptr && code->is_string_equal(own[next].code)) {
      const Value* name = table.get("name");
      // The name is set only when it differs, so an unchanged table isn't rewritten.
      if (name == nullptr || !name->is_string_equal(own[next].name)) table.set("name", Value(own[next].name));
      ++next;
    } else {
      styles.remove(table);
    }
  }
  for (; next < own.size(); ++next) {
    auto table = styles.append();
    table.set("genre", Value(genre));
    table.set("code", Value(own[next].code));
    table.set("name", Value(own[next].name));
  }
}

}  // namespace

// Replaces the whole list; an empty one removes the key instead of leaving an empty array. The
// hidden flags of the styles are not written here: they belong to the root's hidden list, which
// apply_hidden changes.
void Taxonomy::set_styles(Table& genre, const std::vector<StyleEdit>& styles) {
  if (styles.empty()) {
    genre.remove("styles");
    return;
  }
  Value list = Value::array();
  for (const StyleEdit& s : styles) {
    Value style = Value::inline_table();
    style.set("code", Value(detail::normal_code(s.code)));
    style.set("name", Value(text::trim(s.name)));
    list.push_back(std::move(style));
  }
  genre.set("styles", std::move(list));
}

// Every entry equal to the code is removed before one is added, so duplicates collapse and a code
// hidden twice is listed once, at the end. The code is either a genre's or "genre.style".
void Taxonomy::set_hidden(Document& doc, std::string_view code, bool hide) {
  Table root = doc.root();
  const Value* current = root.get("hidden");
  // A missing key, or one that holds no array, becomes an empty array first, so that get_mut below
  // has a value to return.
  if (current == nullptr || !current->is_array()) root.set("hidden", Value::array());
  Value& hidden = *root.get_mut("hidden");
  // Backwards, so that an erase doesn't shift the entries still to be visited; an empty array ends
  // the loop at once.
  for (std::size_t i = hidden.size(); i-- > 0;)
    if (hidden.at(i).is_string_equal(code)) hidden.erase(i);
  if (hide) hidden.push_back(Value(code));
}

// Only flags present in the edit are applied; the others keep their state. The code must be the
// one the genre has after the edit, because the entries are built from it.
void Taxonomy::apply_hidden(Document& doc, std::string_view code, const GenreEdit& edit) {
  if (edit.hidden) set_hidden(doc, code, *edit.hidden);
  if (!edit.styles) return;
  for (const StyleEdit& s : *edit.styles)
    if (s.hidden) set_hidden(doc, fmt::format("{}.{}", code, detail::normal_code(s.code)), *s.hidden);
}

// Without a new code the genre's entries are dropped. The dot in the prefix keeps longer codes
// apart: renaming XAB to XCD turns "XAB.S1" into "XCD.S1" and leaves "XABC" as it is.
void Taxonomy::rename_hidden(Document& doc, std::string_view old_code, const std::optional<std::string>& new_code) {
  Table root = doc.root();
  const Value* current = root.get("hidden");
  if (current == nullptr || !current->is_array()) return;
  const std::string prefix = std::string(old_code) + ".";
  std::vector<std::string> renamed;
  for (const std::string& entry : current->string_items()) {
    if (entry == old_code || entry.starts_with(prefix)) {
      if (new_code) renamed.push_back(*new_code + entry.substr(old_code.size()));
    } else {
      renamed.push_back(entry);
    }
  }
  // Written anew only when something changed, so an untouched list keeps its layout.
  if (renamed != current->string_items() || renamed.size() != current->size()) root.set("hidden", Value::strings(renamed));
}

// A missing code is handled like an empty one. The hidden flags are applied under the normalised
// code, the same one that is written to the table.
std::shared_ptr<const Taxonomy> Taxonomy::add_genre(const GenreEdit& edit) const {
  const std::string code = detail::normal_code(edit.code.value_or(""));
  refuse_taken_code(*this, code);
  return detail::edit(*this, [&](Document& doc) {
    auto table = tables(doc, "genre").append();
    table.set("code", Value(code));
    table.set("name", Value(detail::trimmed(edit.name)));
    set_opt(table, "short", edit.short_);
    set_opt(table, "family", edit.family);
    if (edit.styles) set_styles(table, *edit.styles);
    apply_hidden(doc, code, edit);
  });
}

// Two separate paths: an own genre is changed in its [[genre]] table, while a standard one has no
// text of its own to change and gets only [[style]] tables and hidden entries.
std::shared_ptr<const Taxonomy> Taxonomy::update_genre(std::string_view code, const GenreEdit& edit) const {
  const Genre& genre = existing_genre(*this, code);
  if (genre.private_) {
    std::optional<std::string> new_code;
    if (edit.code) {
      std::string normal = detail::normal_code(*edit.code);
      // A code that differs only before normalising is no rename; without this test the genre
      // would be refused for clashing with itself.
      if (normal != code) {
        refuse_taken_code(*this, normal);
        new_code = std::move(normal);
      }
    }
    return detail::edit(*this, [&](Document& doc) {
      // Found by the old code, so this has to come before the new one is set.
      auto table = table_where(doc, "genre", "code", detail::is_text(code));
      if (!table) throw TaxonomyError::not_found(fmt::format("no genre with code {}", code));
      if (new_code) table->set("code", Value(*new_code));
      if (edit.name) table->set("name", Value(detail::trimmed(edit.name)));
      if (edit.short_) set_opt(*table, "short", edit.short_);
      if (edit.family) set_opt(*table, "family", edit.family);
      if (edit.styles) {
        set_styles(*table, *edit.styles);
        // Works with the old genre code, so it must run before rename_hidden. Afterwards the
        // entries would already carry the new code and those of dropped styles would stay behind.
        show_dropped(doc, genre, *edit.styles, false);
      }
      if (new_code) rename_hidden(doc, code, new_code);
      apply_hidden(doc, new_code ? *new_code : code, edit);
    });
  }

  const std::string fixed = fmt::format(
      "{} is an Halvex genre: its code, name and family are fixed. You can hide it, or add styles of your own.", code);
  // Repeating the current values is accepted, so an edit may carry all the fields of the genre. A
  // blank name is refused even though other blank texts pass where the genre has none.
  if ((edit.code && detail::normal_code(*edit.code) != genre.code) ||
      (edit.name && (text::trim(*edit.name).empty() || text::trim(*edit.name) != genre.name)) ||
      changes(edit.short_, genre.short_) || changes(edit.family, genre.family))
    throw TaxonomyError::invalid(fixed);

  std::vector<OwnStyle> own;
  if (edit.styles) {
    // All checks come before the document is edited. The first loop looks for a changed name of a
    // standard style, the second for a standard style left out of the list.
    for (const Style& s : genre.styles) {
      if (s.private_) continue;
      for (const StyleEdit& e : *edit.styles) {
        if (same_style(e, s.code) && text::trim(e.name) != s.name)
          throw TaxonomyError::invalid(fmt::format("{}.{} is an Halvex style: its name is fixed", code, s.code));
      }
    }
    for (const Style& s : genre.styles) {
      if (!s.private_ && !listed(*edit.styles, s.code))
        throw TaxonomyError::invalid(fmt::format("{}.{} is an Halvex style: it can't be removed, only hidden", code, s.code));
    }
    // What remains in the edit's order are the user's own styles, with normalised codes and
    // trimmed names.
    for (const StyleEdit& e : *edit.styles) {
      std::string normal = detail::normal_code(e.code);
      const bool is_standard = std::any_of(genre.styles.begin(), genre.styles.end(),
                                           [&](const Style& s) { return !s.private_ && s.code == normal; });
      if (!is_standard) own.push_back({std::move(normal), std::string(text::trim(e.name))});
    }
  }
  return detail::edit(*this, [&](Document& doc) {
    if (edit.styles) {
      write_added_styles(doc, code, own);
      // Only own styles can have been dropped here, as the check above requires every standard
      // style in the list.
      show_dropped(doc, genre, *edit.styles, true);
    }
    apply_hidden(doc, genre.code, edit);
  });
}

std::shared_ptr<const Taxonomy> Taxonomy::delete_genre(std::string_view code) const {
  const Genre& genre = existing_genre(*this, code);
  if (!genre.private_)
    throw TaxonomyError::invalid(fmt::format("{} is an Halvex genre: it can't be deleted, only hidden", code));
  // The genre's hidden entries go with it, both its own and those of its styles, so a new genre
  // with the same code doesn't inherit them.
  return detail::edit(*this, [&](Document& doc) {
    tables(doc, "genre").remove_if([&](const Table& t) {
      const Value* c = t.get("code");
      return c != nullptr && c->is_string_equal(code);
    });
    rename_hidden(doc, code, std::nullopt);
  });
}

}  // namespace morvel_core::taxonomy
