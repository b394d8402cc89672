// The document: printing, and the placing and removing of whole sections.

#include <algorithm>

#include "morvel_core/text.hpp"
#include "toml_edit/model.hpp"

namespace morvel_core::toml_edit {

using detail::Section;

namespace detail {

// A path counts as a prefix of itself. The size test comes first because std::equal would
// otherwise read past the end of a shorter path.
bool starts_with(const Path& path, const Path& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

Path joined(const Path& a, std::string_view key) {
  Path p = a;
  p.emplace_back(key);
  return p;
}

}  // namespace detail

namespace {

// Judges only the last line, without its line end: "# x\n" gives false, "# x\n\n" gives true, and
// an empty text counts as blank.
bool ends_with_blank_line(std::string_view lines) {
  if (lines.ends_with('\n')) lines.remove_suffix(1);
  if (lines.ends_with('\r')) lines.remove_suffix(1);
  const auto nl = lines.rfind('\n');
  const std::string_view last = nl == std::string_view::npos ? lines : lines.substr(nl + 1);
  return last.find_first_not_of(" \t") == std::string_view::npos;
}

std::string header_text(const Path& path, bool is_array) {
  std::string keys;
  for (const auto& k : path) {
    if (!keys.empty()) keys += '.';
    keys += render_key(k);
  }
  return is_array ? "[[" + keys + "]]" : "[" + keys + "]";
}

}  // namespace

// The first section is the root, which has no header and no path and holds the keys above the
// first header. root() and insert_section() use sections_.front() unchecked, so it must always be
// there. Sections are held by pointer so that a Table's Section stays put when the vector grows or
// shifts.
Document::Document() { sections_.push_back(std::make_unique<Section>()); }
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

std::string Document::print() const {
  // Only the last line of a text may lack its line end: a line that lost its place as the last one
  // (something was added or moved after it) gets the document's line end.
  std::string out = bom_;
  // True while the last line written has no line end. add() supplies one only when another piece
  // follows, so "a = 1" at the very end stays as it is, but gets a line end once something comes
  // after it.
  bool open_line = false;
  auto add = [&](const std::string& piece) {
    if (piece.empty()) return;
    if (open_line) out += eol_;
    open_line = false;
    out += piece;
  };
  auto end_line = [&](const std::string& eol) {
    out += eol;
    open_line = eol.empty();
  };
  for (const auto& s : sections_) {
    add(s->leading);
    if (s->has_header) {
      add(s->header_text);
      end_line(s->eol);
    }
    for (const auto& e : s->entries) {
      add(e.leading);
      add(e.key_text);
      // These continue the key's line, so they skip add(), which has already closed any open line
      // before the key.
      out += e.prefix;
      out += e.value.to_toml();
      out += e.suffix;
      end_line(e.eol);
    }
    add(s->trailing);
  }
  add(trailer_);
  return out;
}

std::string Document::print_checked() const {
  std::string text = print();
  require_valid(text);
  return text;
}

Table Document::root() { return Table(this, sections_.front().get()); }

ItemKind Document::kind(std::string_view key) const {
  return Table(const_cast<Document*>(this), sections_.front().get()).kind(key);
}

ItemKind Document::kind(const Path& path) const {
  if (path.empty()) return ItemKind::Table;
  if (path.size() == 1) return kind(path.front());
  auto* self = const_cast<Document*>(this);
  // table() finds only parents with a header of their own. For others, such as one made by dotted
  // keys, the answer is Value if find() finds something at the full path, and None if not.
  if (auto parent = self->table(Path(path.begin(), path.end() - 1))) return parent->kind(path.back());
  return find(path) ? ItemKind::Value : ItemKind::None;
}

const Value* Document::find(const Path& path) const {
  return Table(const_cast<Document*>(this), sections_.front().get()).find(path);
}

std::optional<Table> Document::table(const Path& path) {
  // The root has no header and array entries are skipped, so neither is found here.
  for (const auto& s : sections_)
    if (s->has_header && !s->is_array && s->path == path) return Table(this, s.get());
  return std::nullopt;
}

Table Document::add_table(const Path& path) {
  if (path.empty()) throw EditError("a table needs a name");
  const ItemKind k = kind(path);
  // Set when dotted keys already define this table. With `b.c = 1` under [a], the full path a.b.c
  // is longer than a.b and starts with it, and a second definition as [a.b] would be invalid TOML.
  // A header such as [a.b.c] doesn't set it, since its path isn't shorter than a.b.
  bool dotted = false;
  for (const auto& s : sections_) {
    for (const auto& e : s->entries) {
      Path full = s->path;
      full.insert(full.end(), e.key.begin(), e.key.end());
      dotted = dotted || (s->path.size() < path.size() && full.size() > path.size() && detail::starts_with(full, path));
    }
  }
  // An implicit table is allowed: where only [a.b] exists, `a` may still get its own header.
  if ((k != ItemKind::None && k != ItemKind::ImplicitTable) || dotted)
    throw EditError("`" + header_text(path, false) + "` can't be added: the key already holds something else");
  Section s;
  s.has_header = true;
  s.path = path;
  s.header_text = header_text(path, false);
  s.eol = eol_;
  return Table(this, &insert_section(sections_.size(), std::move(s)));
}

bool Document::remove(std::string_view key) { return root().remove(key); }

std::size_t Document::index_of(const Section* s) const {
  for (std::size_t i = 0; i < sections_.size(); ++i)
    if (sections_[i].get() == s) return i;
  throw EditError("the table is no longer in the document");
}

// Returns the position after a section and the deeper sections that directly follow it. For root,
// [[g]], [g.x], [[g]], the extent of the first [[g]] ends at 3, as the second is no deeper.
std::size_t Document::extent_end(std::size_t index) const {
  const Path& base = sections_[index]->path;
  std::size_t j = index + 1;
  // The root's empty path is a prefix of every path, so without this its extent would swallow the
  // sections after it.
  if (index == 0) return j;
  while (j < sections_.size() && sections_[j]->path.size() > base.size() &&
         detail::starts_with(sections_[j]->path, base))
    ++j;
  return j;
}

void Document::erase_sections(std::size_t begin, std::size_t end) {
  // Anchors must be moved on before the sections are destroyed, or they would point at freed
  // memory. Null means that nothing follows, and append() then falls back to the end of the
  // document.
  const Section* next = end < sections_.size() ? sections_[end].get() : nullptr;
  for (auto& [path, anchor] : anchors_) {
    for (std::size_t i = begin; i < end; ++i)
      if (anchor == sections_[i].get()) anchor = next;
  }
  sections_.erase(sections_.begin() + static_cast<std::ptrdiff_t>(begin),
                  sections_.begin() + static_cast<std::ptrdiff_t>(end));
}

Section& Document::insert_section(std::size_t index, Section section) {
  // False only when the new section would open the document, where no blank line is wanted before
  // it.
  const bool content_before = !sections_.front()->entries.empty() || index > 1;
  if (index == sections_.size() && !trailer_.empty()) {
    // At the end of the file: the closing comments stay where they are, with the section before.
    std::string& closing = sections_.back()->trailing;
    // print() emits `trailing` without tracking an open line, so a last comment with no line end
    // needs one here; otherwise the new header would become part of that comment.
    closing += trailer_.ends_with('\n') ? trailer_ : trailer_ + eol_;
    trailer_.clear();
    section.leading = ends_with_blank_line(closing) ? "" : eol_;
  } else {
    section.leading = content_before ? eol_ : "";
  }
  auto owned = std::make_unique<Section>(std::move(section));
  Section& ref = *owned;
  sections_.insert(sections_.begin() + static_cast<std::ptrdiff_t>(index), std::move(owned));
  return ref;
}

// Accepts only comments and blank lines, so no key or header can enter this way, and gives each
// line the document's line end. With "\n" as that, "# a\r\n\n# b" becomes "# a\n\n# b\n"; an empty
// text stays empty.
std::string Document::normalise_lines(std::string_view lines) const {
  if (!text::is_valid_utf8(lines)) throw EditError("a TOML text must be UTF-8");
  std::string out;
  while (!lines.empty()) {
    const auto nl = lines.find('\n');
    std::string_view line = lines.substr(0, nl);
    lines = nl == std::string_view::npos ? std::string_view() : lines.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto start = line.find_first_not_of(" \t");
    if (start != std::string_view::npos) {
      if (line[start] != '#') throw EditError("not a comment line: " + std::string(line));
      for (const char c : line.substr(start)) {
        // As a signed char, a byte of a non-ASCII character would be negative and be refused as a
        // control character.
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f) throw EditError("a comment can't hold control characters");
      }
    }
    out += line;
    out += eol_;
  }
  return out;
}

// ---- arrays of tables ----

std::vector<Table> ArrayOfTables::tables() const {
  std::vector<Table> out;
  for (const auto& s : doc_->sections_)
    if (s->is_array && s->path == path_) out.push_back(Table(doc_, s.get()));
  return out;
}

std::size_t ArrayOfTables::size() const { return tables().size(); }

std::optional<Table> ArrayOfTables::find(std::string_view key, const std::function<bool(const Value&)>& test) const {
  for (const auto& t : tables()) {
    const Value* v = t.get(key);
    if (v != nullptr && test(*v)) return t;
  }
  return std::nullopt;
}

std::optional<Table> ArrayOfTables::find_string(std::string_view key, std::string_view value) const {
  return find(key, [&](const Value& v) { return v.is_string_equal(value); });
}

std::optional<Table> ArrayOfTables::find_integer(std::string_view key, std::int64_t value) const {
  return find(key, [&](const Value& v) { return v.as_integer() == value; });
}

Table ArrayOfTables::append() {
  if (path_.empty()) throw EditError("an array of tables needs a name");
  const ItemKind k = doc_->kind(path_);
  if (k != ItemKind::None && k != ItemKind::ArrayOfTables)
    throw EditError("`" + header_text(path_, true) + "` can't be added: the key already holds something else");
  std::size_t index = doc_->sections_.size();
  const auto entries = tables();
  if (!entries.empty()) {
    // Goes after the last entry's subtables too. Placed right below that entry, the new header
    // would take over any [g.x] sections that follow.
    index = doc_->extent_end(doc_->index_of(entries.back().section_));
  } else if (const auto it = doc_->anchors_.find(path_); it != doc_->anchors_.end() && it->second != nullptr) {
    // With no entry left, the new one goes where the first removed one stood. In root, [[g]],
    // [keys], removing the entry anchors `g` at [keys], and the next append() inserts at position
    // 1, above it.
    index = doc_->index_of(it->second);
  }
  Section s;
  s.has_header = true;
  s.is_array = true;
  s.path = path_;
  s.header_text = header_text(path_, true);
  s.eol = doc_->eol_;
  return Table(doc_, &doc_->insert_section(index, std::move(s)));
}

void ArrayOfTables::remove(const Table& entry) {
  // Finding the section in the document comes first, before the check below reads through the
  // entry's pointer.
  const std::size_t i = doc_->index_of(entry.section_);
  if (!entry.section_->is_array || entry.section_->path != path_)
    throw EditError("the table is not an entry of `" + header_text(path_, true) + "`");
  const std::size_t end = doc_->extent_end(i);
  // The first entry removed marks where new entries go once none is left.
  if (!doc_->anchors_.contains(path_))
    doc_->anchors_[path_] = end < doc_->sections_.size() ? doc_->sections_[end].get() : nullptr;
  // The entry's subtables go with it; left behind, they would attach to the entry before or stand
  // without one.
  doc_->erase_sections(i, end);
}

std::size_t ArrayOfTables::remove_if(const std::function<bool(const Table&)>& test) {
  std::size_t n = 0;
  // tables() returns a separate list, so remove() can shrink the document during the loop, and the
  // remaining handles still point at their own sections.
  for (const auto& t : tables()) {
    if (test(t)) {
      remove(t);
      ++n;
    }
  }
  return n;
}

}  // namespace morvel_core::toml_edit
