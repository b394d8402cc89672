/*
 * Decodes query strings and reads typed values out of them. Raw text is first normalized so that
 * Boost.URL accepts it, then split into pairs, and only then decoded, so an escaped "&" or "="
 * inside a value never splits it. The typed readers look their key up through find, return nullopt
 * when it is absent, and report a bad value through fail, which throws a 400 Rejection.
 */
#include "http/query.hpp"

#include <boost/url/parse_query.hpp>
#include <boost/url/pct_string_view.hpp>

#include "http/rejection.hpp"
#include "morvel_core/text.hpp"

namespace morvel::http {
namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Characters a query may hold as they are (RFC 3986's pchar, "/" and "?"), besides escapes.
bool is_query_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/?").find(c) != std::string_view::npos;
}

// The text with every byte that isn't a query character or a well-formed escape escaped itself,
// so that Boost.URL takes any target a client sends: a "%" that starts no escape, a raw space or a
// byte of UTF-8 stand for themselves, as they always have here.
std::string normalized(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // A complete escape is copied whole, so it isn't escaped twice. "100%" becomes "100%25" and
    // "%zz" becomes "%25zz", which decode back to what was sent.
    if (c == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.append(s.substr(i, 3));
      i += 2;
    } else if (c != '%' && is_query_char(c)) {
      // "&", "=" and "+" pass unchanged here, so they keep their meaning as separators and as a
      // space in form text.
      out += c;
    } else {
      constexpr char digits[] = "0123456789ABCDEF";
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += digits[byte >> 4];
      out += digits[byte & 0xF];
    }
  }
  return out;
}

std::string decoded(boost::urls::pct_string_view s, bool plus_is_space) {
  boost::urls::encoding_opts opts;
  opts.space_as_plus = plus_is_space;
  return s.decode(opts);
}

// Decoded form text; bytes that are not UTF-8 are replaced.
std::string form_text(std::string out) {
  // Checked after decoding, because an escape such as "%FF" is plain ASCII until then.
  if (!morvel_core::text::is_valid_utf8(out)) return morvel_core::text::lossy_utf8(out);
  return out;
}

std::string backquoted(std::string_view s) {
  std::string out = "`";
  out += s;
  out += '`';
  return out;
}

}  // namespace

std::string percent_decode(std::string_view s, bool plus_is_space) {
  // The view refers to the temporary string from normalized, which lives until the end of this
  // expression; keeping the view in a variable would leave it dangling. The result may hold bytes
  // that aren't UTF-8, which form_decode replaces.
  return decoded(boost::urls::make_pct_string_view(normalized(s)).value(), plus_is_space);
}

std::string form_decode(std::string_view s) { return form_text(percent_decode(s, true)); }

QueryReader::QueryReader(std::string_view raw) {
  const std::string text = normalized(raw);
  // A normalized text is always a query: only its empty parts ("a=1&&b=2") are left out.
  for (const auto& param : boost::urls::parse_query(text).value()) {
    // "=5" has a value and is kept, under an empty key.
    if (param.key.empty() && !param.has_value) continue;
    pairs_.emplace_back(form_text(decoded(param.key, true)), form_text(decoded(param.value, true)));
  }
}

void QueryReader::fail(std::string_view whole_reason) {
  throw Rejection(400, "Failed to deserialize query string: " + std::string(whole_reason));
}

void QueryReader::fail(std::string_view key, std::string_view reason) {
  fail(std::string(key) + ": " + std::string(reason));
}

// Scans to the end even after a match, to refuse a repeated key. Repeats of a key that no reader
// asks for go unnoticed. The pointer is into pairs_ and is good only while that stays unchanged.
const std::string* QueryReader::find(std::string_view key) const {
  const std::string* found = nullptr;
  for (const auto& [k, v] : pairs_) {
    if (k != key) continue;
    if (found) fail("duplicate field " + backquoted(key));
    found = &v;
  }
  return found;
}

std::optional<std::string> QueryReader::text(std::string_view key) const {
  const std::string* v = find(key);
  if (!v) return std::nullopt;
  return *v;
}

std::optional<bool> QueryReader::flag(std::string_view key) const {
  const std::string* v = find(key);
  if (!v) return std::nullopt;
  if (*v == "true") return true;
  if (*v == "false") return false;
  // fail throws, so the function doesn't run off its end; the same holds in word.
  fail(key, "provided string was not `true` or `false`");
}

std::optional<std::string> QueryReader::word(std::string_view key,
                                             std::initializer_list<std::string_view> words) const {
  const std::string* v = find(key);
  if (!v) return std::nullopt;
  for (const auto w : words) {
    if (*v == w) return *v;
  }
  std::string reason = "unknown variant " + backquoted(*v) + ", expected ";
  // The wording follows the number of words: "expected `a`", "expected `a` or `b`", "expected one
  // of `a`, `b`, `c`".
  if (words.size() > 2) reason += "one of ";
  std::size_t i = 0;
  for (const auto w : words) {
    if (i > 0) reason += words.size() == 2 ? " or " : ", ";
    reason += backquoted(w);
    ++i;
  }
  fail(key, reason);
}

// Returns sign and magnitude apart, so one routine serves signed and unsigned types, each with its
// own limits; a signed 8-bit type would need 127 and 128. "-0" comes back as negative with
// magnitude 0.
std::optional<std::pair<bool, std::uint64_t>> QueryReader::integer_parts(std::string_view key, bool is_signed,
                                                                         std::uint64_t max_positive,
                                                                         std::uint64_t max_negative) const {
  const std::string* v = find(key);
  if (!v) return std::nullopt;
  std::string_view s = *v;
  if (s.empty()) fail(key, "cannot parse integer from empty string");
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
    // A lone sign is refused, and so is any minus for an unsigned type, even "-0".
    if (s.empty() || (negative && !is_signed)) fail(key, "invalid digit found in string");
  }
  const std::uint64_t limit = negative ? max_negative : max_positive;
  std::uint64_t magnitude = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') fail(key, "invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so magnitude can't overflow. With limit 255 and magnitude 25,
    // digit 5 gives 250 / 10 = 25 and passes, while digit 6 gives 249 / 10 = 24 and fails. When
    // digit exceeds limit the subtraction wraps to a huge number, and the second test catches
    // that.
    if (magnitude > (limit - digit) / 10 || digit > limit) {
      fail(key, negative ? "number too small to fit in target type" : "number too large to fit in target type");
    }
    magnitude = magnitude * 10 + digit;
  }
  return std::pair{negative, magnitude};
}

}  // namespace morvel::http
