#pragma once
// A format-preserving TOML editor: a TOML text is read into a line-based document that prints back
// byte for byte (comments, blank lines, key order, spacing, line ends), and single values, keys, tables
// and array-of-tables entries can be changed while everything else keeps its exact text.
//
// The model: the document is a list of sections in file order. The first is the root table (no header);
// every other section is one `[table]` or `[[array.of.tables]]` header with its key/value lines. A
// key/value line keeps its decoration: the text between "=" and the value (`Decor::prefix`) and the rest of
// its line after the value, spaces and a trailing comment included (`Decor::suffix`). The comment and
// blank lines above a key or a header belong to it and move or go with it. Comment and blank lines after
// the last key of the file close the document; a table added at the end comes after them.
//
// New values are always written from typed values (`Value`), quoted and escaped here, so no value can add
// keys or lines of its own. A changed array or inline table is written anew on one line. `print_checked`
// re-reads the printed text with toml++, the parser the program reads its files with.
//
// Handles (`Table`, `ArrayOfTables`) point into their document: they stay valid while the document lives,
// except a `Table` whose own section was removed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace morvel_core::toml_edit {

// A text that is not TOML, or whose layout the editor cannot keep. what() is the description followed by
// " at line {line}, column {column}" (both counted from 1).
class ParseError : public std::runtime_error {
 public:
  ParseError(std::string description, std::size_t line, std::size_t column);
  const std::string& description() const { return description_; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }

 private:
  std::string description_;
  std::size_t line_;
  std::size_t column_;
};

// An edit that cannot be made: a text that is not UTF-8, a table where a value stands, bad decoration.
class EditError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The reading of `text` by toml++: nothing when it is valid TOML, else its error with line and column.
std::optional<ParseError> check(std::string_view text);
// Throws the ParseError of `check`, if any.
void require_valid(std::string_view text);

// A TOML basic string ("...") holding `s`; throws EditError when `s` is not UTF-8.
std::string quote_string(std::string_view s);
// `key` as a TOML key: bare when it is made of A-Z, a-z, 0-9, "_" and "-" only, else quoted.
std::string render_key(std::string_view key);

using Path = std::vector<std::string>;

enum class Kind { String, Integer, Float, Boolean, Datetime, Array, InlineTable };

class Value;

// One key = value member of an inline table. `key` is its (dotted) key path, `key_text` as written.
struct Member;

class Value {
 public:
  Value() = default;     // the empty string
  Value(std::string s);  // a string value; throws EditError when not UTF-8
  Value(std::string_view s);
  Value(const char* s);
  Value(std::int64_t i);
  Value(int i) : Value(static_cast<std::int64_t>(i)) {}
  Value(bool b);

  static Value array(std::vector<Value> items = {});
  static Value strings(const std::vector<std::string>& items);
  static Value integers(const std::vector<std::int64_t>& items);
  static Value inline_table();

  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  Kind kind() const { return kind_; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_integer() const { return kind_ == Kind::Integer; }
  bool is_bool() const { return kind_ == Kind::Boolean; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_inline_table() const { return kind_ == Kind::InlineTable; }

  // The decoded scalar, or nothing when the value is of another kind.
  const std::string* as_string() const;
  std::optional<std::int64_t> as_integer() const;
  std::optional<bool> as_bool() const;
  std::optional<double> as_float() const;

  // True for a string equal to `s` byte for byte.
  bool is_string_equal(std::string_view s) const;

  // Arrays (empty for other kinds). Changes make the array print anew on one line.
  std::size_t size() const;
  const Value& at(std::size_t i) const;
  Value& at_mut(std::size_t i);
  void push_back(Value v);
  void erase(std::size_t i);
  // The string elements in order; other elements are skipped.
  std::vector<std::string> string_items() const;

  // Inline tables (nothing for other kinds). Changes make the table print anew on one line.
  const Value* get(std::string_view key) const;
  Value* get_mut(std::string_view key);
  // Replaces the member's value in place, or appends a member; throws EditError unless an inline table.
  void set(std::string_view key, Value v);
  bool remove(std::string_view key);
  // Keys of the single-segment members, in order.
  std::vector<std::string> keys() const;
  const std::vector<Member>& members() const;

  // The TOML text of the value: as read while unchanged, else written anew.
  std::string to_toml() const;

 private:
  friend class Parser;
  bool pristine() const;
  std::string canonical() const;
  void touch() { raw_.reset(); }

  Kind kind_ = Kind::String;
  std::string str_;
  std::int64_t int_ = 0;
  double float_ = 0;
  bool bool_ = false;
  std::vector<Value> items_;
  std::vector<Member> members_;
  std::optional<std::string> raw_;  // the source text while unchanged
};

struct Member {
  Path key;
  std::string key_text;
  Value value;
};

// What surrounds a value on its line: `prefix` between "=" and the value (white space), `suffix` after it
// up to the line end (white space and an optional "#" comment).
struct Decor {
  std::string prefix = " ";
  std::string suffix;
};

// What a key of a table holds.
enum class ItemKind {
  None,           // nothing
  Value,          // a key = value line
  Table,          // a [header] of its own
  ImplicitTable,  // only dotted keys or deeper headers under it
  ArrayOfTables,  // [[header]] entries
};

namespace detail {
struct Section;
}
class Document;

// A table with its key/value lines: the root, a [table] or one [[array]] entry.
class Table {
 public:
  const Path& path() const;
  bool is_root() const;
  bool is_array_entry() const;

  ItemKind kind(std::string_view key) const;
  // The value of a key = value line with this (single) key, else nothing.
  const Value* get(std::string_view key) const;
  Value* get_mut(std::string_view key);
  // A value reached through dotted keys, inline tables and (for the root) [table] headers.
  const Value* find(const Path& path) const;
  // The single keys of the key = value lines, in order.
  std::vector<std::string> keys() const;

  std::optional<Decor> decor(std::string_view key) const;
  // Puts `v` under `key`. An existing value is replaced in place with its decoration and comments kept;
  // whatever else the key held (dotted keys, sub-tables) is removed and the key is appended after the
  // table's last key.
  void set(std::string_view key, Value v);
  void set(std::string_view key, Value v, const Decor& decor);
  // Removes the key with the comment lines above it, and every dotted key or sub-table under it.
  bool remove(std::string_view key);
  // Moves the key's line, with its comment lines, after the table's last key.
  bool move_to_end(std::string_view key);
  // Removes every key = value line; the header and the comment lines above it stay.
  void clear();

  // The comment and blank lines above a key ("" when none or no such key); "\n" stands for the document's
  // line end when set. Every line must be blank or a comment.
  std::string comments(std::string_view key) const;
  void set_comments(std::string_view key, std::string_view lines);
  // The comment and blank lines above the header.
  std::string leading() const;
  void set_leading(std::string_view lines);

  bool operator==(const Table& other) const { return section_ == other.section_; }

 private:
  friend class Document;
  friend class ArrayOfTables;
  Table(Document* doc, detail::Section* section) : doc_(doc), section_(section) {}
  Document* doc_;
  detail::Section* section_;
};

// The entries of one array of tables, found by their [[header]] path. An empty one has no text.
class ArrayOfTables {
 public:
  const Path& path() const { return path_; }
  std::vector<Table> tables() const;
  std::size_t size() const;
  // The first entry whose `key` holds a value that passes `test`.
  std::optional<Table> find(std::string_view key, const std::function<bool(const Value&)>& test) const;
  std::optional<Table> find_string(std::string_view key, std::string_view value) const;
  std::optional<Table> find_integer(std::string_view key, std::int64_t value) const;
  // A new empty entry after the last one (and its sub-tables); when there is none, where the first
  // removed entry stood, else at the end of the document. Throws EditError when the path holds another
  // kind of item.
  Table append();
  // Removes the entry with its sub-tables and the comment lines above its header.
  void remove(const Table& entry);
  std::size_t remove_if(const std::function<bool(const Table&)>& test);

 private:
  friend class Document;
  ArrayOfTables(Document* doc, Path path) : doc_(doc), path_(std::move(path)) {}
  Document* doc_;
  Path path_;
};

class Document {
 public:
  Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document();

  // Throws ParseError for a text that toml++ refuses (with its line and column) or that the editor
  // cannot print back byte for byte.
  static Document parse(std::string_view text);

  std::string print() const;
  // print(), then the text is re-read with toml++; its error is thrown as ParseError.
  std::string print_checked() const;

  // The line end new lines get: the first one of the text, "\n" when it has none.
  const std::string& line_end() const { return eol_; }

  Table root();
  ItemKind kind(std::string_view key) const;
  ItemKind kind(const Path& path) const;
  const Value* find(const Path& path) const;
  // The [header] table at this path, when the document has one.
  std::optional<Table> table(const Path& path);
  std::optional<Table> table(std::string_view name) { return table(Path{std::string(name)}); }
  // A new empty [header] table at the end of the document, after a blank line. Throws EditError when
  // the path already holds a value, a table or an array of tables.
  Table add_table(const Path& path);
  Table add_table(std::string_view name) { return add_table(Path{std::string(name)}); }
  // The [[header]] entries at this path (possibly none).
  ArrayOfTables array_of_tables(const Path& path) { return ArrayOfTables(this, path); }
  ArrayOfTables array_of_tables(std::string_view name) { return array_of_tables(Path{std::string(name)}); }
  // Removes a top-level key, table or array of tables with everything under it.
  bool remove(std::string_view key);

 private:
  friend class Table;
  friend class ArrayOfTables;
  friend class Parser;
  using Sections = std::vector<std::unique_ptr<detail::Section>>;

  std::size_t index_of(const detail::Section* s) const;
  std::size_t extent_end(std::size_t index) const;
  void erase_sections(std::size_t begin, std::size_t end);
  detail::Section& insert_section(std::size_t index, detail::Section section);
  std::string normalise_lines(std::string_view lines) const;

  std::string bom_;
  std::string eol_ = "\n";
  Sections sections_;
  std::string trailer_;
  // Where an array of tables whose entries were all removed would take new ones: before this section,
  // or at the end when null.
  std::map<Path, const detail::Section*> anchors_;
};

}  // namespace morvel_core::toml_edit
