// The editable document of taxonomy.toml and the operations every edit of it shares.

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "edit_support.hpp"
#include "morvel_core/text.hpp"

namespace morvel_core::taxonomy {

using toml_edit::Document;
using toml_edit::ItemKind;
using toml_edit::Table;
using toml_edit::Value;

namespace detail {

namespace {

std::string from_icu(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string upper(std::string_view s) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toUpper(icu::Locale::getRoot());
  return from_icu(u);
}

std::string capitalised(std::string_view s) {
  if (s.empty()) return {};
  std::size_t len = 1;
  const auto b = static_cast<unsigned char>(s[0]);
  if (b >= 0xf0) len = 4;
  else if (b >= 0xe0) len = 3;
  else if (b >= 0xc0) len = 2;
  len = std::min(len, s.size());
  return upper(s.substr(0, len)) + std::string(s.substr(len));
}

std::string normal_code(std::string_view code) { return upper(text::trim(code)); }

std::string trimmed(const std::optional<std::string>& t) { return t ? std::string(text::trim(*t)) : std::string(); }

std::shared_ptr<const Taxonomy> edit(const Taxonomy& current, const std::function<void(Document&)>& change) {
  const auto lock = Taxonomy::edit_lock();
  Document doc = current.doc();
  guarded([&] { change(doc); });
  return current.commit(std::move(doc));
}

}  // namespace detail

std::unique_lock<std::recursive_mutex> Taxonomy::edit_lock() {
  static std::recursive_mutex mutex;
  return std::unique_lock(mutex);
}

Document Taxonomy::doc() const {
  try {
    return Document::parse(text_);
  } catch (const toml_edit::ParseError& e) {
    throw TaxonomyError::parse(file_, e.what());
  }
}

toml_edit::ArrayOfTables Taxonomy::tables(Document& doc, std::string_view name) {
  auto array = doc.array_of_tables(name);
  const ItemKind kind = doc.kind(name);
  if (kind == ItemKind::None || kind == ItemKind::ArrayOfTables) return array;

  // The additions reader also takes an inline array of inline tables: its entries become [[name]]
  // tables, each member in its order, so that an edit loses none of them.
  const std::string refusal = "`" + std::string(name) + "` must be written as [[" + std::string(name) + "]] tables to be edited";
  Table root = doc.root();
  const Value* value = root.get(name);
  if (kind != ItemKind::Value || value == nullptr || !value->is_array()) throw TaxonomyError::invalid(refusal);
  for (std::size_t i = 0; i < value->size(); ++i) {
    const Value& item = value->at(i);
    if (!item.is_inline_table()) throw TaxonomyError::invalid(refusal);
    for (const auto& member : item.members())
      if (member.key.size() != 1) throw TaxonomyError::invalid(refusal);
  }
  const Value entries = *value;
  const std::string comments = root.comments(name);
  root.remove(name);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Table table = array.append();
    if (i == 0 && !comments.empty()) table.set_leading(comments.starts_with('#') ? "\n" + comments : comments);
    for (const auto& member : entries.at(i).members()) table.set(member.key.front(), member.value);
  }
  return array;
}

std::optional<Table> Taxonomy::table_where(Document& doc, std::string_view name, std::string_view key,
                                           const std::function<bool(const Value&)>& test) {
  return tables(doc, name).find(key, test);
}

void Taxonomy::set_opt(Table& table, std::string_view key, const std::optional<std::string>& value) {
  const std::string_view t = value ? text::trim(*value) : std::string_view();
  if (t.empty()) {
    table.remove(key);
  } else {
    table.set(key, Value(t));
  }
}

Table Taxonomy::keys_table(const std::vector<Label>& labels, Document& doc) {
  if (doc.kind("keys") == ItemKind::Table) return *doc.table("keys");
  // Absent, or held as an inline table or dotted keys: a [keys] table with every current key takes its
  // place, so that no shortcut is lost; comment lines above the old key stay above the new table.
  Table root = doc.root();
  const std::string comments = root.comments("keys");
  root.remove("keys");
  Table keys = doc.add_table("keys");
  if (!comments.empty()) keys.set_leading(comments.starts_with('#') ? "\n" + comments : comments);
  for (const Label& label : labels)
    if (label.key) keys.set(label.tag, Value(*label.key));
  return keys;
}

}  // namespace morvel_core::taxonomy
