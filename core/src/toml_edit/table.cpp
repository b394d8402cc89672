// Tables: looking keys up and changing the key/value lines of one section.

#include <algorithm>

#include "toml_edit/model.hpp"

namespace morvel_core::toml_edit {

using detail::Entry;
using detail::Section;

namespace {

// A dotted key does not match, even by its first part: "a.b = 1" is not the key a.
bool is_single(const Entry& e, std::string_view key) { return e.key.size() == 1 && e.key[0] == key; }

// i is the number of path segments already matched on the way to v. Members may have dotted keys,
// so one step can cover several segments: for {a, b, c} with i = 1, the member "b.c" leads
// straight to i = 3.
const Value* descend(const Value& v, const Path& path, std::size_t i) {
  if (i == path.size()) return &v;
  if (!v.is_inline_table()) return nullptr;
  for (const auto& m : v.members()) {
    if (m.key.size() <= path.size() - i && std::equal(m.key.begin(), m.key.end(), path.begin() + static_cast<std::ptrdiff_t>(i)))
      if (const Value* found = descend(m.value, path, i + m.key.size())) return found;
  }
  return nullptr;
}

// rel is counted from the section's header. An entry fits if its whole key begins rel, and the
// rest is followed through inline tables. An empty rel finds nothing, so a path naming a [table]
// itself gives null.
const Value* find_in(const Section& s, const Path& rel) {
  for (const auto& e : s.entries) {
    if (e.key.size() <= rel.size() && std::equal(e.key.begin(), e.key.end(), rel.begin()))
      if (const Value* found = descend(e.value, rel, e.key.size())) return found;
  }
  return nullptr;
}

// Copied from the last entry, so that a new line lines up with the one above it.
std::string indentation(const Section& s) {
  if (s.entries.empty()) return {};
  const std::string& k = s.entries.back().key_text;
  return k.substr(0, k.find_first_not_of(" \t"));
}

// Prefix and suffix go into the line as they are. A newline in either would split the line, and
// text without "#" after the value would break the syntax.
void check_decor(const Decor& d) {
  if (d.prefix.find_first_not_of(" \t") != std::string::npos)
    throw EditError("the text before a value can only be spaces");
  const auto start = d.suffix.find_first_not_of(" \t");
  if (start == std::string::npos) return;
  if (d.suffix[start] != '#') throw EditError("the text after a value can only be spaces and a comment");
  for (const char c : d.suffix) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) throw EditError("a comment can't hold control characters");
  }
}

}  // namespace

const Path& Table::path() const { return section_->path; }
bool Table::is_root() const { return !section_->has_header; }
bool Table::is_array_entry() const { return section_->is_array; }

// The section's own lines are looked at first, then the headers. A dotted line such as "key.x = 1"
// makes key an implicit table, unless a line for key itself is found.
ItemKind Table::kind(std::string_view key) const {
  bool implicit = false;
  for (const auto& e : section_->entries) {
    if (is_single(e, key)) return ItemKind::Value;
    implicit = implicit || e.key.front() == key;
  }
  if (implicit) return ItemKind::ImplicitTable;
  const Path p = detail::joined(section_->path, key);
  const auto& sections = doc_->sections_;
  std::size_t begin = 1;
  std::size_t end = sections.size();
  // An array entry owns just the sections in its extent; another entry with the same path can have
  // sub-tables of the same name.
  if (section_->is_array) {
    begin = doc_->index_of(section_) + 1;
    end = doc_->extent_end(begin - 1);
  }
  for (std::size_t j = begin; j < end; ++j) {
    const Section& t = *sections[j];
    if (t.path == p) return t.is_array ? ItemKind::ArrayOfTables : ItemKind::Table;
    // A deeper header such as [a.key.x] implies the table, but the search goes on because [a.key]
    // itself may come later.
    implicit = implicit || detail::starts_with(t.path, p);
  }
  return implicit ? ItemKind::ImplicitTable : ItemKind::None;
}

const Value* Table::get(std::string_view key) const {
  for (const auto& e : section_->entries)
    if (is_single(e, key)) return &e.value;
  return nullptr;
}

Value* Table::get_mut(std::string_view key) {
  for (auto& e : section_->entries)
    if (is_single(e, key)) return &e.value;
  return nullptr;
}

// Looks in this section first and then in the sections below it, so a value is found whether it is
// written with a dotted key, in an inline table or under its own header.
const Value* Table::find(const Path& path) const {
  if (const Value* v = find_in(*section_, path)) return v;
  if (section_->is_array) {
    // Sub-tables of this entry follow its header.
    const std::size_t i = doc_->index_of(section_);
    for (std::size_t j = i + 1; j < doc_->extent_end(i); ++j) {
      const Section& t = *doc_->sections_[j];
      if (t.is_array || !detail::starts_with(t.path, section_->path)) continue;
      const Path full = [&] {
        Path p = section_->path;
        p.insert(p.end(), path.begin(), path.end());
        return p;
      }();
      // For the path {opts, x} in [[bin]], full is {bin, opts, x}; the header [bin.opts] begins
      // it, so {x} is looked up there.
      if (detail::starts_with(full, t.path))
        if (const Value* v = find_in(t, Path(full.begin() + static_cast<std::ptrdiff_t>(t.path.size()), full.end())))
          return v;
    }
    return nullptr;
  }
  // Standard tables anywhere in the file, leaving out arrays of tables and what lies under them.
  std::vector<const Path*> arrays;
  // Collected up front, since a sub-table of an array can't be told from a standard table by its
  // own flags.
  for (const auto& s : doc_->sections_)
    if (s->is_array) arrays.push_back(&s->path);
  Path full = section_->path;
  full.insert(full.end(), path.begin(), path.end());
  for (const auto& s : doc_->sections_) {
    if (s.get() == section_ || !s->has_header || s->is_array) continue;
    // The section must lie under this table and also on the way to the path sought.
    if (!detail::starts_with(s->path, section_->path) || !detail::starts_with(full, s->path)) continue;
    if (std::any_of(arrays.begin(), arrays.end(), [&](const Path* a) { return detail::starts_with(s->path, *a); }))
      continue;
    if (const Value* v = find_in(*s, Path(full.begin() + static_cast<std::ptrdiff_t>(s->path.size()), full.end())))
      return v;
  }
  return nullptr;
}

// Leaves out dotted keys and sub-tables, so an empty result doesn't mean that the table is empty.
std::vector<std::string> Table::keys() const {
  std::vector<std::string> out;
  for (const auto& e : section_->entries)
    if (e.key.size() == 1) out.push_back(e.key[0]);
  return out;
}

std::optional<Decor> Table::decor(std::string_view key) const {
  for (const auto& e : section_->entries)
    if (is_single(e, key)) return Decor{e.prefix, e.suffix};
  return std::nullopt;
}

// Replacing a value here keeps the spacing, the comment after it and the lines above it; a key not
// there yet gets the default Decor.
void Table::set(std::string_view key, Value v) {
  for (auto& e : section_->entries) {
    if (is_single(e, key)) {
      e.value = std::move(v);
      return;
    }
  }
  set(key, std::move(v), Decor{});
}

void Table::set(std::string_view key, Value v, const Decor& decor) {
  // Checked before anything is changed, so a refused decor leaves the table as it was.
  check_decor(decor);
  for (auto& e : section_->entries) {
    if (is_single(e, key)) {
      e.value = std::move(v);
      e.prefix = decor.prefix;
      e.suffix = decor.suffix;
      return;
    }
  }
  Entry e;
  // Built before remove() runs, which may erase the very line that the indentation is taken from.
  // An error from render_key() also comes before anything is lost.
  e.key_text = indentation(*section_) + render_key(key) + " =";
  e.key = Path{std::string(key)};
  e.prefix = decor.prefix;
  e.value = std::move(v);
  e.suffix = decor.suffix;
  e.eol = doc_->eol_;
  // Clears dotted lines and sections under the same key, which would define it twice.
  remove(key);
  section_->entries.push_back(std::move(e));
}

// Takes out the key in all its forms: "key = 1", "key.x = 1", [key] and deeper headers such as
// [key.x]. For an array entry the headers are limited to its own extent.
bool Table::remove(std::string_view key) {
  bool removed = std::erase_if(section_->entries, [&](const Entry& e) { return e.key.front() == key; }) > 0;
  const Path p = detail::joined(section_->path, key);
  auto& sections = doc_->sections_;
  std::size_t begin = 1;
  std::size_t end = sections.size();
  if (section_->is_array) {
    begin = doc_->index_of(section_) + 1;
    end = doc_->extent_end(begin - 1);
  }
  // Goes backwards, so that erasing section j doesn't shift the indexes still to be visited.
  for (std::size_t j = end; j-- > begin;) {
    if (detail::starts_with(sections[j]->path, p)) {
      doc_->erase_sections(j, j + 1);
      removed = true;
    }
  }
  return removed;
}

bool Table::move_to_end(std::string_view key) {
  auto& entries = section_->entries;
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return is_single(e, key); });
  if (it == entries.end()) return false;
  // Turning by one place keeps the order of the others: a, b, c becomes b, c, a. The comments
  // above the line move with it.
  std::rotate(it, it + 1, entries.end());
  return true;
}

// Removes the key lines with their comments; the header and the sub-table sections stay.
void Table::clear() { section_->entries.clear(); }

std::string Table::comments(std::string_view key) const {
  for (const auto& e : section_->entries)
    if (is_single(e, key)) return e.leading;
  return {};
}

// Replaces whatever stood above the key. A missing key throws, whereas comments() answers it with
// an empty string.
void Table::set_comments(std::string_view key, std::string_view lines) {
  for (auto& e : section_->entries) {
    if (is_single(e, key)) {
      e.leading = doc_->normalise_lines(lines);
      return;
    }
  }
  throw EditError("no key `" + std::string(key) + "` to put comments above");
}

std::string Table::leading() const { return section_->leading; }

void Table::set_leading(std::string_view lines) {
  // Lines above the first root key belong to that key's entry and are changed with set_comments().
  if (!section_->has_header) throw EditError("the root table has no header to put comments above");
  section_->leading = doc_->normalise_lines(lines);
}

}  // namespace morvel_core::toml_edit
