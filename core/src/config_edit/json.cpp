// The settings documents as JSON: the view written with sorted members, and the update read with the
// messages the app shows ("missing field `folders`", "duplicate field `bind`", ...), each with the line
// and column at which reading stopped.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

#include "morvel_core/config_edit.hpp"
#include "morvel_core/text.hpp"

namespace morvel_core::config_edit {

namespace {

nlohmann::json error_json(const SettingsError& e) {
  return {{"key", e.key ? nlohmann::json(*e.key) : nlohmann::json(nullptr)}, {"message", e.message}};
}

// Compact, with non-ASCII text left as it is. Bytes that aren't valid UTF-8 become U+FFFD; the
// library's default would throw instead.
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// ---- a small JSON reader that knows where it is ----

struct Node {
  enum class Type { Null, Bool, Unsigned, Signed, Float, String, Array, Object } type = Type::Null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string s;
  std::vector<Node> items;
  // A list of pairs, not a map: a repeated name must survive until read_record() can report it.
  std::vector<std::pair<std::string, Node>> members;
  std::size_t line = 1, column = 1;  // just after the value
};

// Recursive descent over `text_`, which must outlive the Reader: each reading method starts at
// pos_ and leaves it just behind what it took. One Reader reads one document, as pos_ is not
// reset.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Node document() {
    Node n = value(0);
    skip_ws();
    if (pos_ < text_.size()) fail("trailing characters");
    return n;
  }

  [[noreturn]] void fail(const std::string& message) const { fail_at(message, pos_); }

  [[noreturn]] void fail_at(const std::string& message, std::size_t at) const {
    const auto [line, column] = position(at);
    throw UpdateReadError(message + " at line " + std::to_string(line) + " column " + std::to_string(column));
  }

  // The line and column of `at`. Counted on from the last position asked for (values are read
  // front to back), so that a long document costs one pass, not one pass per value.
  std::pair<std::size_t, std::size_t> position(std::size_t at) const {
    // pos_ can lie past the end: a backslash as the last character is stepped over together with
    // the missing one after it.
    at = std::min(at, text_.size());
    // The count runs forward only, so an earlier position starts again from the front.
    if (at < counted_) {
      counted_ = 0;
      line_ = 1;
      line_start_ = 0;
    }
    for (; counted_ < at; ++counted_) {
      if (text_[counted_] == '\n') {
        ++line_;
        line_start_ = counted_ + 1;
      }
    }
    return {line_, at - line_start_};
  }

 private:
  void skip_ws() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }
  // A NUL in the text looks like the end here, so callers compare pos_ with the size before they
  // report EOF.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void finish(Node& n) const { std::tie(n.line, n.column) = position(pos_); }

  // The elements of an object or a list, separated by commas, up to the closing bracket.
  template <typename Element>
  void elements(char close, const std::string& what, Element&& element) {
    ++pos_;
    skip_ws();
    // An empty list ends here. After a comma an element must follow, so "[1,]" fails in value()
    // with "expected value".
    if (peek() == close) {
      ++pos_;
      return;
    }
    for (;;) {
      skip_ws();
      element();
      skip_ws();
      if (peek() == close) {
        ++pos_;
        return;
      }
      if (peek() != ',') fail(pos_ >= text_.size() ? "EOF while parsing " + what : std::string("expected `,` or `") + close + "`");
      ++pos_;
    }
  }

  Node value(int depth) {
    // The root has depth 0, so a value may lie within at most 128 lists and objects. Without a
    // limit, deeply nested text could exhaust the stack.
    if (depth > 128) fail("recursion limit exceeded");
    skip_ws();
    Node n;
    if (pos_ >= text_.size()) fail("EOF while parsing a value");
    const char c = text_[pos_];
    if (c == '{') {
      n.type = Node::Type::Object;
      elements('}', "an object", [&] {
        if (peek() != '"') fail(pos_ >= text_.size() ? "EOF while parsing an object" : "key must be a string");
        std::string key = string();
        skip_ws();
        if (peek() != ':') fail(pos_ >= text_.size() ? "EOF while parsing an object" : "expected `:`");
        ++pos_;
        n.members.emplace_back(std::move(key), value(depth + 1));
      });
    } else if (c == '[') {
      n.type = Node::Type::Array;
      elements(']', "a list", [&] { n.items.push_back(value(depth + 1)); });
    } else if (c == '"') {
      n.type = Node::Type::String;
      n.s = string();
    } else if (text_.substr(pos_, 4) == "true" || text_.substr(pos_, 5) == "false") {
      // The word is matched as a prefix: "truex" reads as true, and the x is refused by whatever
      // reads next.
      n.type = Node::Type::Bool;
      n.b = c == 't';
      pos_ += n.b ? 4 : 5;
    } else if (text_.substr(pos_, 4) == "null") {
      pos_ += 4;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      number(n);
    } else {
      fail("expected value");
    }
    finish(n);
    return n;
  }

  // Picks the type from the spelling: 7 is Unsigned, -7 Signed, 7.0 and 7e0 Float. An integer too
  // large for 64 bits is kept as Float, as 18446744073709551616 is.
  void number(Node& n) {
    const std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    auto digits = [&] {
      const std::size_t from = pos_;
      while (peek() >= '0' && peek() <= '9') ++pos_;
      // Needs at least one digit, so "-", "1." and "1e" are refused.
      if (pos_ == from) fail("invalid number");
    };
    const std::size_t int_start = pos_;
    digits();
    // A leading zero is accepted in 0, -0 and 0.5 but not in 012; digits() has made sure the
    // character exists.
    if (text_[int_start] == '0' && pos_ - int_start > 1) fail_at("invalid number", int_start);
    bool is_float = false;
    if (peek() == '.') {
      ++pos_;
      digits();
      is_float = true;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      digits();
      is_float = true;
    }
    const std::string_view token = text_.substr(start, pos_ - start);
    const char* first = token.data();
    const char* last = token.data() + token.size();
    if (!is_float) {
      if (token[0] == '-') {
        if (std::from_chars(first, last, n.i).ec == std::errc()) {
          n.type = Node::Type::Signed;
          return;
        }
      } else if (std::from_chars(first, last, n.u).ec == std::errc()) {
        n.type = Node::Type::Unsigned;
        return;
      }
    }
    n.type = Node::Type::Float;
    // strtod() needs a terminating NUL, which a view into the text lacks, hence the copy.
    n.f = std::strtod(std::string(token).c_str(), nullptr);
  }

  unsigned hex4() {
    if (pos_ + 4 > text_.size()) fail("EOF while parsing a string");
    unsigned v = 0;
    const auto r = std::from_chars(text_.data() + pos_, text_.data() + pos_ + 4, v, 16);
    // from_chars stops at the first character that isn't a hex digit: "12G4" gives 0x12 with two
    // characters used, which the pointer test catches.
    if (r.ec != std::errc() || r.ptr != text_.data() + pos_ + 4) fail("invalid escape");
    pos_ += 4;
    return v;
  }

  // Called with pos_ on the opening quote; returns the decoded text and leaves pos_ behind the
  // closing quote.
  std::string string() {
    ++pos_;
    std::string out;
    const std::size_t start = pos_;
    for (;;) {
      if (pos_ >= text_.size()) fail("EOF while parsing a string");
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        break;
      }
      // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and be
      // taken for control characters.
      if (static_cast<unsigned char>(c) < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      ++pos_;
      const char e = peek();
      ++pos_;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          char32_t cp = hex4();
          if (cp >= 0xD800 && cp < 0xDC00) {
            if (text_.substr(pos_, 2) != "\\u") fail("lone leading surrogate in hex escape");
            pos_ += 2;
            const char32_t low = hex4();
            if (low < 0xDC00 || low >= 0xE000) fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            fail("lone trailing surrogate in hex escape");
          }
          text::append_utf8(out, cp);
          break;
        }
        default: fail("invalid escape");
      }
    }
    // Checks the raw bytes between the quotes; pos_ - 1 is the closing quote. Escapes need no
    // check of their own, as they are ASCII and lone surrogates were refused above.
    if (!text::is_valid_utf8(std::string_view(text_.data() + start, pos_ - 1 - start))) fail("invalid unicode code point");
    return out;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  // Cache of position(), mutable because the const error methods use it.
  mutable std::size_t counted_ = 0, line_ = 1, line_start_ = 0;
};

// ---- typed reading ----

std::string unexpected(const Node& n) {
  switch (n.type) {
    case Node::Type::Null: return "null";
    case Node::Type::Bool: return n.b ? "boolean `true`" : "boolean `false`";
    case Node::Type::Unsigned: return "integer `" + std::to_string(n.u) + "`";
    case Node::Type::Signed: return "integer `" + std::to_string(n.i) + "`";
    case Node::Type::Float: return "floating point `" + nlohmann::json(n.f).dump() + "`";
    case Node::Type::String: return "string " + dump(nlohmann::json(n.s));
    case Node::Type::Array: return "sequence";
    case Node::Type::Object: return "map";
  }
  return "value";
}

// The position is the end of the value, so a missing field is reported at the object's closing
// brace.
[[noreturn]] void fail_at(const Node& n, const std::string& message) {
  throw UpdateReadError(message + " at line " + std::to_string(n.line) + " column " + std::to_string(n.column));
}

[[noreturn]] void wrong_type(const Node& n, std::string_view expected) {
  fail_at(n, "invalid type: " + unexpected(n) + ", expected " + std::string(expected));
}

std::string read_string(const Node& n) {
  if (n.type != Node::Type::String) wrong_type(n, "a string");
  return n.s;
}

std::optional<std::string> read_opt_string(const Node& n) {
  if (n.type == Node::Type::Null) return std::nullopt;
  return read_string(n);
}

std::uint64_t read_unsigned(const Node& n, std::uint64_t max, std::string_view name) {
  // A negative integer counts as a wrong value, not a wrong type: -1 for https_port gives "invalid
  // value: integer `-1`, expected u16". A number written as 80.0 is a wrong type.
  if (n.type == Node::Type::Signed) fail_at(n, "invalid value: " + unexpected(n) + ", expected " + std::string(name));
  if (n.type != Node::Type::Unsigned) wrong_type(n, name);
  if (n.u > max) fail_at(n, "invalid value: " + unexpected(n) + ", expected " + std::string(name));
  return n.u;
}

std::vector<std::string> read_strings(const Node& n) {
  if (n.type != Node::Type::Array) wrong_type(n, "a sequence");
  std::vector<std::string> out;
  for (const auto& item : n.items) out.push_back(read_string(item));
  return out;
}

// A record read from an object (members by name) or an array (members in declaration order).
struct Field {
  std::string_view name;
  bool required;
  // Writes into a record of the caller's by reference, so the list is used up before that record
  // is returned.
  std::function<void(const Node&)> read;
};

void read_record(const Node& n, std::string_view record, const std::vector<Field>& fields) {
  const std::string expected = "struct " + std::string(record);
  if (n.type == Node::Type::Array) {
    if (n.items.size() > fields.size())
      fail_at(n, "invalid length " + std::to_string(n.items.size()) + ", expected fewer elements in array");
    // Missing trailing members are fine if optional. For SettingsUpdate, [[], null] stops at index
    // 2, the required allowed_logins: "invalid length 2, expected struct SettingsUpdate with 5
    // elements".
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (k < n.items.size()) {
        fields[k].read(n.items[k]);
      } else if (fields[k].required) {
        fail_at(n, "invalid length " + std::to_string(k) + ", expected " + expected + " with " +
                       std::to_string(fields.size()) + " elements");
      }
    }
    return;
  }
  if (n.type != Node::Type::Object) wrong_type(n, expected);
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : n.members) {
    for (std::size_t k = 0; k < fields.size(); ++k) {
      // A name that matches no field is skipped without an error.
      if (fields[k].name != key) continue;
      if (seen[k]) fail_at(value, "duplicate field `" + key + "`");
      seen[k] = true;
      fields[k].read(value);
    }
  }
  // Checked after the members are read, so a wrong value is reported ahead of a missing field.
  for (std::size_t k = 0; k < fields.size(); ++k)
    if (fields[k].required && !seen[k]) fail_at(n, "missing field `" + std::string(fields[k].name) + "`");
}

FolderUpdate read_folder(const Node& n) {
  FolderUpdate f;
  // The order of this list is also the order of the array form, so moving a field changes what an
  // array means.
  read_record(n, "FolderUpdate",
              {
                  {"original_name", false, [&](const Node& v) { f.original_name = read_opt_string(v); }},
                  {"name", true, [&](const Node& v) { f.name = read_string(v); }},
                  {"role", true, [&](const Node& v) { f.role = read_string(v); }},
                  {"path", true, [&](const Node& v) { f.path = read_string(v); }},
                  {"settle_seconds", false,
                   [&](const Node& v) {
                     f.settle_seconds = v.type == Node::Type::Null
                                            ? std::nullopt
                                            : std::optional(read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64"));
                   }},
              });
  return f;
}

}  // namespace

std::string to_json(const SettingsError& error) { return dump(error_json(error)); }

std::string to_json(const SettingsView& view) {
  nlohmann::json folders = nlohmann::json::array();
  for (const auto& f : view.folders)
    folders.push_back({{"exists", f.exists}, {"name", f.name}, {"path", f.path}, {"role", f.role},
                       {"settle_seconds", f.settle_seconds}});
  // Absent values are written as null, so the view has the same members each time.
  const nlohmann::json j = {
      {"allowed_logins", view.allowed_logins},
      {"bind", view.bind},
      {"config_file", view.config_file},
      {"error", view.error ? error_json(*view.error) : nlohmann::json(nullptr)},
      {"exists", view.exists},
      {"folders", std::move(folders)},
      {"keep_to", view.keep_to ? nlohmann::json(*view.keep_to) : nlohmann::json(nullptr)},
  };
  return dump(j);
}

SettingsUpdate parse_update(std::string_view json) {
  // The whole text is read before any field is looked at, so a syntax error near the end wins over
  // a wrong type near the start.
  const Node root = Reader(json).document();
  SettingsUpdate u;
  read_record(root, "SettingsUpdate",
              {
                  {"folders", true,
                   [&](const Node& v) {
                     if (v.type != Node::Type::Array) wrong_type(v, "a sequence");
                     for (const auto& item : v.items) u.folders.push_back(read_folder(item));
                   }},
                  {"keep_to", false, [&](const Node& v) { u.keep_to = read_opt_string(v); }},
                  {"allowed_logins", true, [&](const Node& v) { u.allowed_logins = read_strings(v); }},
                  {"https_port", false,
                   [&](const Node& v) {
                     // The cast loses nothing: read_unsigned() has refused values above 65535.
                     u.https_port = v.type == Node::Type::Null
                                        ? std::nullopt
                                        : std::optional(static_cast<std::uint16_t>(read_unsigned(v, 65535, "u16")));
                   }},
                  {"bind", false, [&](const Node& v) { u.bind = read_opt_string(v); }},
              });
  return u;
}

}  // namespace morvel_core::config_edit
