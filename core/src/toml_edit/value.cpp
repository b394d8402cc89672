// Typed TOML values: decoding accessors, and the text written for values built or changed here.

#include <algorithm>
#include <charconv>
#include <cmath>

#include "morvel_core/text.hpp"
#include "morvel_core/toml_edit.hpp"

namespace morvel_core::toml_edit {

namespace {

// One shared object that lives as long as the program, so at() can return a reference even for an
// index out of range.
const Value& empty_value() {
  static const Value v;
  return v;
}

void require_utf8(std::string_view s) {
  if (!text::is_valid_utf8(s)) throw EditError("a TOML text must be UTF-8");
}

// to_chars gives the shortest text that reads back as the same double. For 3.0 that is "3", which
// TOML would read as an integer, so ".0" is added; "1e+20" stays as it is.
std::string float_text(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string quote_string(std::string_view s) {
  require_utf8(s);
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (const char c : s) {
    // Compared as unsigned: where char is signed, the bytes of a multi-byte character would be
    // negative and be mistaken for control characters.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += "\\u00";
          out += hex[u >> 4];
          out += hex[u & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Quotes whatever can't stand bare. The empty key becomes "", and "a.b" needs quotes because bare
// it would be a dotted key of two parts.
std::string render_key(std::string_view key) {
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  return bare ? std::string(key) : quote_string(key);
}

// The check reads str_, not s, whose content has been moved away by then.
Value::Value(std::string s) : kind_(Kind::String), str_(std::move(s)) { require_utf8(str_); }
Value::Value(std::string_view s) : Value(std::string(s)) {}
// Without this overload a string literal would turn into a bool, as the conversion from pointer to
// bool is preferred to one through std::string. s must not be null.
Value::Value(const char* s) : Value(std::string(s)) {}
Value::Value(std::int64_t i) : kind_(Kind::Integer), int_(i) {}
Value::Value(bool b) : kind_(Kind::Boolean), bool_(b) {}

Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

// Has no source text, so to_toml() writes it through canonical().
Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}

Value Value::strings(const std::vector<std::string>& items) {
  std::vector<Value> values(items.begin(), items.end());
  return array(std::move(values));
}

Value Value::integers(const std::vector<std::int64_t>& items) {
  std::vector<Value> values(items.begin(), items.end());
  return array(std::move(values));
}

Value Value::inline_table() {
  Value v;
  v.kind_ = Kind::InlineTable;
  return v;
}

// The pointer leads into this value and must not be used once the value is gone or has been
// assigned to.
const std::string* Value::as_string() const { return kind_ == Kind::String ? &str_ : nullptr; }
std::optional<std::int64_t> Value::as_integer() const {
  return kind_ == Kind::Integer ? std::optional(int_) : std::nullopt;
}
std::optional<bool> Value::as_bool() const { return kind_ == Kind::Boolean ? std::optional(bool_) : std::nullopt; }
// An integer is not converted: for 3 this is empty, for 3.0 it is not.
std::optional<double> Value::as_float() const {
  return kind_ == Kind::Float ? std::optional(float_) : std::nullopt;
}
bool Value::is_string_equal(std::string_view s) const { return kind_ == Kind::String && str_ == s; }

// Being 0 for anything but an array, it makes the index checks in at(), at_mut() and erase() serve
// as kind checks too.
std::size_t Value::size() const { return kind_ == Kind::Array ? items_.size() : 0; }

const Value& Value::at(std::size_t i) const { return i < size() ? items_[i] : empty_value(); }

Value& Value::at_mut(std::size_t i) {
  if (i >= size()) throw EditError("no array element " + std::to_string(i));
  // Called before the reference goes out, since a change made through it can't be seen from here.
  touch();
  return items_[i];
}

void Value::push_back(Value v) {
  if (kind_ != Kind::Array) throw EditError("not an array");
  touch();
  items_.push_back(std::move(v));
}

void Value::erase(std::size_t i) {
  if (i >= size()) throw EditError("no array element " + std::to_string(i));
  touch();
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
}

// Skips items that are not strings, so positions in the result may differ from those in the array.
std::vector<std::string> Value::string_items() const {
  std::vector<std::string> out;
  for (const auto& item : kind_ == Kind::Array ? items_ : std::vector<Value>{})
    if (item.is_string()) out.push_back(item.str_);
  return out;
}

const Value* Value::get(std::string_view key) const {
  for (const auto& m : members_)
    if (m.key.size() == 1 && m.key[0] == key) return &m.value;
  return nullptr;
}

// A key that isn't found leaves the value untouched and its source text in use.
Value* Value::get_mut(std::string_view key) {
  for (auto& m : members_) {
    if (m.key.size() == 1 && m.key[0] == key) {
      touch();
      return &m.value;
    }
  }
  return nullptr;
}

void Value::set(std::string_view key, Value v) {
  if (kind_ != Kind::InlineTable) throw EditError("not an inline table");
  touch();
  // A dotted member under this key would define it twice: it goes, and the new member is appended.
  bool dotted = false;
  for (auto& m : members_) {
    if (m.key.size() == 1 && m.key[0] == key) {
      // The member keeps its place and its key as written.
      m.value = std::move(v);
      return;
    }
    dotted = dotted || (m.key.front() == key);
  }
  // With "a.x = 1" and "a.y = 2" present, setting a leaves a single member a at the end.
  if (dotted) std::erase_if(members_, [&](const Member& m) { return m.key.front() == key; });
  members_.push_back(Member{Path{std::string(key)}, render_key(key), std::move(v)});
}

// Takes dotted members that start with the key as well, so removing a also removes "a.x".
bool Value::remove(std::string_view key) {
  const auto n = std::erase_if(members_, [&](const Member& m) { return !m.key.empty() && m.key.front() == key; });
  if (n > 0) touch();
  return n > 0;
}

std::vector<std::string> Value::keys() const {
  std::vector<std::string> out;
  for (const auto& m : members_)
    if (m.key.size() == 1) out.push_back(m.key[0]);
  return out;
}

const std::vector<Member>& Value::members() const { return members_; }

// Looks through the nested values too: an element changed through a pointer taken earlier makes
// its container count as changed, even if the container still has its own raw_.
bool Value::pristine() const {
  if (!raw_) return false;
  return std::all_of(items_.begin(), items_.end(), [](const Value& v) { return v.pristine(); }) &&
         std::all_of(members_.begin(), members_.end(), [](const Member& m) { return m.value.pristine(); });
}

std::string Value::to_toml() const { return pristine() ? *raw_ : canonical(); }

std::string Value::canonical() const {
  // Inside a container written anew, an unchanged element keeps its text unless it runs over lines.
  auto element = [](const Value& v) {
    // A value that runs over lines is rewritten on one line: a multi-line string becomes a quoted
    // one with \n, and comments inside an array are dropped.
    return v.pristine() && v.raw_->find('\n') == std::string::npos ? *v.raw_ : v.canonical();
  };
  switch (kind_) {
    case Kind::String: return quote_string(str_);
    case Kind::Integer: return std::to_string(int_);
    case Kind::Boolean: return bool_ ? "true" : "false";
    case Kind::Float: return raw_ ? *raw_ : float_text(float_);
    // Dates and times are not decoded, so the source text is the one thing there is to write.
    case Kind::Datetime: return raw_.value_or("");
    case Kind::Array: {
      std::string out = "[";
      for (std::size_t i = 0; i < items_.size(); ++i) {
        if (i > 0) out += ", ";
        out += element(items_[i]);
      }
      return out + "]";
    }
    case Kind::InlineTable: {
      if (members_.empty()) return "{}";
      std::string out = "{ ";
      for (std::size_t i = 0; i < members_.size(); ++i) {
        if (i > 0) out += ", ";
        // Uses the key as it was written, so dotted and quoted keys keep their form.
        out += members_[i].key_text + " = " + element(members_[i].value);
      }
      return out + " }";
    }
  }
  return {};
}

}  // namespace morvel_core::toml_edit
