// Reading a TOML text into the editor's document. The text has already been accepted by toml++, so this
// reader only has to find where every piece starts and ends and decode keys and values; whatever it
// cannot follow is refused with a ParseError rather than guessed.

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "morvel_core/text.hpp"
#include "toml_edit/model.hpp"

namespace morvel_core::toml_edit {

namespace {

// Bounds the recursion of value(), which calls itself for nested arrays and inline tables; without
// a bound, deep nesting could use up the stack. The outermost value has depth 0, so a value at
// depth 512 is still read and one at 513 is refused.
constexpr std::size_t max_depth = 512;

bool is_ws(char c) { return c == ' ' || c == '\t'; }
bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Reads the text in one forward pass with a single cursor, pos_. Pieces are cut out of src_
// between two cursor positions, so laid end to end they give the text back, which Document::parse
// checks afterwards.
class Parser {
 public:
  explicit Parser(std::string_view text) : src_(text) {}

  // One turn of the loop takes one line, or several when a value runs over lines. Blank and
  // comment lines gather in pending until the next header or key takes them as its leading text.
  Document run() {
    Document doc;
    if (src_.empty()) return doc;
    const auto nl = src_.find('\n');
    // The first line end decides the style for lines added later. Lines read here keep their own:
    // in "a = 1\r\nb = 2\n", eol_ becomes "\r\n" while the entry for b keeps "\n".
    if (nl != std::string::npos && nl > 0 && src_[nl - 1] == '\r') doc.eol_ = "\r\n";
    // The byte order mark is stored apart and stepped over, since its bytes can't begin a key.
    if (src_.starts_with("\xEF\xBB\xBF")) {
      doc.bom_ = "\xEF\xBB\xBF";
      pos_ = 3;
    }
    // Keys before the first header go to the root section, which a new Document already holds.
    detail::Section* current = doc.sections_.front().get();
    std::string pending;
    while (pos_ < src_.size()) {
      // Taken before the white space is skipped, so that indentation stays part of the stored
      // text.
      const std::size_t line_start = pos_;
      skip_ws();
      if (at_end() || at_line_end() || peek() == '#') {
        skip_comment();
        take_eol();
        pending.append(src_, line_start, pos_ - line_start);
      } else if (peek() == '[') {
        auto section = std::make_unique<detail::Section>();
        section->leading = std::move(pending);
        pending.clear();
        section->has_header = true;
        ++pos_;
        // The second bracket has to follow at once. In "[ [a]]" the space hides it, and key_path()
        // then fails on the bracket.
        if (peek() == '[') {
          section->is_array = true;
          ++pos_;
        }
        skip_ws();
        section->path = key_path();
        skip_ws();
        expect(']');
        if (section->is_array) expect(']');
        skip_ws();
        skip_comment();
        section->header_text.assign(src_, line_start, pos_ - line_start);
        // Fails if anything but a comment is left on the header line.
        section->eol = take_eol();
        doc.sections_.push_back(std::move(section));
        // Sections sit behind unique_ptr, so this pointer stays good when a later push_back makes
        // the vector reallocate.
        current = doc.sections_.back().get();
      } else {
        detail::Entry entry;
        entry.leading = std::move(pending);
        pending.clear();
        entry.key = key_path();
        skip_ws();
        expect('=');
        entry.key_text.assign(src_, line_start, pos_ - line_start);
        const std::size_t prefix_start = pos_;
        skip_ws();
        entry.prefix.assign(src_, prefix_start, pos_ - prefix_start);
        entry.value = value(0);
        const std::size_t suffix_start = pos_;
        skip_ws();
        skip_comment();
        entry.suffix.assign(src_, suffix_start, pos_ - suffix_start);
        entry.eol = take_eol();
        current->entries.push_back(std::move(entry));
      }
    }
    // Comment and blank lines that no header or key followed, down to the end of the text.
    doc.trailer_ = std::move(pending);
    return doc;
  }

 private:
  // Gives '\0' past the end, so callers can look ahead without a bounds check. A NUL byte in the
  // text looks the same, which is why the loops ask at_end() for the real end.
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < src_.size() ? src_[pos_ + ahead] : '\0';
  }
  bool at_end() const { return pos_ >= src_.size(); }
  // A carriage return alone is not a line end; it counts only with a newline after it.
  bool at_line_end() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }

  [[noreturn]] void fail(const std::string& what) const {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < pos_ && i < src_.size(); ++i) {
      if (src_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    throw ParseError(what, line, column);
  }

  void expect(char c) {
    if (peek() != c) fail(std::string("expected '") + c + "'");
    ++pos_;
  }
  void skip_ws() {
    while (!at_end() && is_ws(src_[pos_])) ++pos_;
  }
  // Stops in front of the line end, which is left for take_eol() so that it can be stored
  // separately.
  void skip_comment() {
    if (peek() != '#') return;
    while (!at_end() && !at_line_end()) ++pos_;
  }
  // The line end; the end of the text ends the last line too.
  std::string take_eol() {
    if (at_end()) return {};
    if (peek() == '\n') {
      ++pos_;
      return "\n";
    }
    if (peek() == '\r' && peek(1) == '\n') {
      pos_ += 2;
      return "\r\n";
    }
    fail("expected the end of the line");
  }
  // White space, line ends and comments, as allowed between array elements.
  void skip_blank() {
    // Each round takes at most one line; the loop ends at the first character that is neither
    // blank nor comment, or at the end of the text.
    for (;;) {
      skip_ws();
      if (peek() == '#') skip_comment();
      if (!at_line_end()) return;
      take_eol();
    }
  }

  // Reads segments joined by dots, with optional white space around them. If no dot follows, the
  // cursor goes back to just after the last segment: "a . b = 1" gives {"a", "b"} and leaves " =
  // 1" to the caller.
  Path key_path() {
    Path path;
    path.push_back(key_segment());
    for (;;) {
      const std::size_t save = pos_;
      skip_ws();
      if (peek() != '.') {
        pos_ = save;
        return path;
      }
      ++pos_;
      skip_ws();
      path.push_back(key_segment());
    }
  }

  std::string key_segment() {
    if (peek() == '"') return basic_string();
    if (peek() == '\'') return literal_string();
    const std::size_t start = pos_;
    while (!at_end() && is_bare_key_char(src_[pos_])) ++pos_;
    if (pos_ == start) fail("expected a key");
    return src_.substr(start, pos_ - start);
  }

  // Expects the cursor on the backslash and leaves it after the whole escape. For an unknown
  // letter it steps back first, so that the error points at the letter.
  void append_escape(std::string& out) {
    ++pos_;  // the backslash
    const char c = peek();
    ++pos_;
    switch (c) {
      case 'b': out += '\b'; return;
      case 't': out += '\t'; return;
      case 'n': out += '\n'; return;
      case 'f': out += '\f'; return;
      case 'r': out += '\r'; return;
      case 'e': out += '\x1b'; return;
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      case 'x': text::append_utf8(out, static_cast<char32_t>(hex_digits(2))); return;
      case 'u': text::append_utf8(out, static_cast<char32_t>(hex_digits(4))); return;
      case 'U': text::append_utf8(out, static_cast<char32_t>(hex_digits(8))); return;
      default: --pos_; fail("unknown escape sequence");
    }
  }

  std::uint32_t hex_digits(std::size_t n) {
    if (pos_ + n > src_.size()) fail("short escape sequence");
    std::uint32_t v = 0;
    const auto r = std::from_chars(src_.data() + pos_, src_.data() + pos_ + n, v, 16);
    // from_chars stops quietly at the first character that is not a hex digit, so the end pointer
    // is compared too: "\x4G" would otherwise pass as 4.
    if (r.ec != std::errc() || r.ptr != src_.data() + pos_ + n) fail("bad escape sequence");
    pos_ += n;
    return v;
  }

  std::string basic_string() {
    ++pos_;
    std::string out;
    for (;;) {
      if (at_end() || at_line_end()) fail("unterminated string");
      const char c = src_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        append_escape(out);
      } else {
        out += c;
        ++pos_;
      }
    }
  }

  std::string literal_string() {
    ++pos_;
    const std::size_t start = pos_;
    while (!at_end() && src_[pos_] != '\'' && !at_line_end()) ++pos_;
    if (peek() != '\'') fail("unterminated string");
    std::string out = src_.substr(start, pos_ - start);
    ++pos_;
    return out;
  }

  // After the opening delimiter of a multi-line string: a line end right there is not part of it.
  void skip_first_newline() {
    // Drops one line end at most: a string opening with two line ends keeps the second.
    if (at_line_end()) take_eol();
  }

  // At a run of quote characters inside a multi-line string: the closing delimiter when the run is 3 to
  // 5 long (up to two quotes belong to the content); otherwise the quotes are content.
  bool closing_run(char q, std::string& out) {
    std::size_t n = 0;
    while (peek(n) == q) ++n;
    if (n < 3) {
      out.append(n, q);
      pos_ += n;
      return false;
    }
    if (n > 5) fail("too many quotes in a multi-line string");
    // A run of 5 is two quotes of content and then the delimiter; a run of 3 adds nothing.
    out.append(n - 3, q);
    pos_ += n;
    return true;
  }

  std::string multiline_basic() {
    pos_ += 3;
    skip_first_newline();
    std::string out;
    for (;;) {
      if (at_end()) fail("unterminated multi-line string");
      const char c = src_[pos_];
      if (c == '"') {
        if (closing_run('"', out)) return out;
      } else if (c == '\\') {
        // A backslash at the end of a line removes the line end and the white space after it.
        std::size_t k = pos_ + 1;
        while (k < src_.size() && is_ws(src_[k])) ++k;
        // k looks ahead while pos_ stays on the backslash, because append_escape() must start
        // there when no line end follows.
        if (k < src_.size() && (src_[k] == '\n' || (src_[k] == '\r' && k + 1 < src_.size() && src_[k + 1] == '\n'))) {
          pos_ = k;
          while (!at_end() && (is_ws(src_[pos_]) || src_[pos_] == '\n' || src_[pos_] == '\r')) ++pos_;
        } else {
          append_escape(out);
        }
      } else {
        out += c;
        ++pos_;
      }
    }
  }

  std::string multiline_literal() {
    pos_ += 3;
    skip_first_newline();
    std::string out;
    for (;;) {
      if (at_end()) fail("unterminated multi-line string");
      if (src_[pos_] == '\'') {
        if (closing_run('\'', out)) return out;
      } else {
        out += src_[pos_++];
      }
    }
  }

  // After an element of an array or an inline table: its comma, or the closing bracket (left in place).
  void after_element(char close, const char* what) {
    // As the bracket stays in place, the caller's loop sees it and ends, which also lets a comma
    // stand before it. In "[1,,2]" the second comma reaches scalar(), which fails on an empty
    // token.
    skip_blank();
    if (peek() == ',') {
      ++pos_;
    } else if (peek() != close) {
      fail(std::string("expected ',' or '") + close + "' in " + what);
    }
  }

  // The first character picks the reader, and the source text from start to the final cursor
  // becomes raw_, with any comments and line ends inside it.
  Value value(std::size_t depth) {
    if (depth > max_depth) fail("values nested too deeply");
    const std::size_t start = pos_;
    Value v;
    const char c = peek();
    if (c == '"') {
      v.kind_ = Kind::String;
      // Two quotes alone are an empty string, so the third has to be seen before the multi-line
      // reader is chosen.
      v.str_ = peek(1) == '"' && peek(2) == '"' ? multiline_basic() : basic_string();
    } else if (c == '\'') {
      v.kind_ = Kind::String;
      v.str_ = peek(1) == '\'' && peek(2) == '\'' ? multiline_literal() : literal_string();
    } else if (c == '[') {
      v.kind_ = Kind::Array;
      ++pos_;
      for (;;) {
        skip_blank();
        if (peek() == ']') break;
        v.items_.push_back(value(depth + 1));
        after_element(']', "an array");
      }
      ++pos_;
    } else if (c == '{') {
      v.kind_ = Kind::InlineTable;
      ++pos_;
      for (;;) {
        skip_blank();
        if (peek() == '}') break;
        Member m;
        const std::size_t key_start = pos_;
        m.key = key_path();
        m.key_text = src_.substr(key_start, pos_ - key_start);
        skip_ws();
        expect('=');
        skip_ws();
        m.value = value(depth + 1);
        v.members_.push_back(std::move(m));
        after_element('}', "an inline table");
      }
      ++pos_;
    } else {
      scalar(v);
    }
    // For a date or time this is the sole content, since scalar() sets just the kind.
    v.raw_ = src_.substr(start, pos_ - start);
    return v;
  }

  // Booleans, numbers and dates: one token, which for a date and a time may hold one space.
  void scalar(Value& v) {
    const std::size_t start = pos_;
    auto token_end = [&] {
      while (!at_end()) {
        const char c = src_[pos_];
        if (is_ws(c) || c == ',' || c == ']' || c == '}' || c == '#' || c == '\n' || c == '\r') break;
        ++pos_;
      }
    };
    token_end();
    std::string_view token(src_.data() + start, pos_ - start);
    if (token.empty()) fail("expected a value");
    // The length test comes first because the positions 4 and 7 are read without further checks.
    const bool is_date = token.size() >= 10 && token[4] == '-' && token[7] == '-' && is_digit(token[0]);
    // Joins "1979-05-27 07:32:00" into one token. In "1979-05-27 # note" no digits follow the
    // space, so the token stays a date and the comment is left to the caller.
    if (token.size() == 10 && is_date && peek() == ' ' && is_digit(peek(1)) && is_digit(peek(2)) && peek(3) == ':') {
      ++pos_;
      token_end();
      token = std::string_view(src_.data() + start, pos_ - start);
    }
    if (token == "true" || token == "false") {
      v.kind_ = Kind::Boolean;
      v.bool_ = token == "true";
      return;
    }
    if (is_date || (token.size() > 2 && is_digit(token[0]) && is_digit(token[1]) && token[2] == ':')) {
      v.kind_ = Kind::Datetime;
      return;
    }
    std::string digits;
    for (const char ch : token)
      if (ch != '_') digits += ch;
    std::string_view body = digits;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
      negative = body[0] == '-';
      body.remove_prefix(1);
    }
    int base = 10;
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
      base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
      body.remove_prefix(2);
    }
    // The base test keeps a hexadecimal number such as 0xe5 out of this branch, where its "e"
    // would be taken for an exponent.
    if (base == 10 && (body == "inf" || body == "nan" || body.find_first_of(".eE") != std::string_view::npos)) {
      v.kind_ = Kind::Float;
      if (body == "inf") {
        v.float_ = negative ? -HUGE_VAL : HUGE_VAL;
      } else if (body == "nan") {
        v.float_ = std::numeric_limits<double>::quiet_NaN();
      } else {
        // Uses digits, not body: it still has the sign and, being a std::string, ends in the zero
        // that strtod needs.
        v.float_ = std::strtod(digits.c_str(), nullptr);
      }
      return;
    }
    std::uint64_t magnitude = 0;
    const auto r = std::from_chars(body.data(), body.data() + body.size(), magnitude, base);
    // Any other word ends up here as well; the end pointer test refuses a token such as "12ab"
    // that merely starts with digits.
    if (r.ec != std::errc() || r.ptr != body.data() + body.size()) fail("expected a value");
    constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // A negative number may be one larger in magnitude, so that -9223372036854775808 is accepted.
    if (magnitude > limit + (negative ? 1 : 0)) fail("integer out of range");
    v.kind_ = Kind::Integer;
    // Negates while still unsigned, where wrapping is defined; the smallest integer has no
    // positive counterpart in int64_t.
    v.int_ = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  }

  // An own copy of the text; pos_ is the index of the next unread byte.
  std::string src_;
  std::size_t pos_ = 0;
};

Document Document::parse(std::string_view text) {
  if (auto error = check(text)) throw *error;
  Document doc = Parser(text).run();
  // Printing must give back the input byte for byte, so a text this reader would alter is refused
  // here and not changed silently on a later save.
  if (doc.print() != text) throw ParseError("the editor can't keep the layout of this text", 1, 1);
  return doc;
}

}  // namespace morvel_core::toml_edit
