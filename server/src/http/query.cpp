#include "http/query.hpp"

#include "http/rejection.hpp"
#include "morvel_core/text.hpp"

namespace morvel::http {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string backquoted(std::string_view s) {
  std::string out = "`";
  out += s;
  out += '`';
  return out;
}

}  // namespace

std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string form_decode(std::string_view s) {
  std::string out = percent_decode(s, true);
  if (!morvel_core::text::is_valid_utf8(out)) return morvel_core::text::lossy_utf8(out);
  return out;
}

QueryReader::QueryReader(std::string_view raw) {
  std::size_t pos = 0;
  while (pos <= raw.size()) {
    std::size_t amp = raw.find('&', pos);
    if (amp == std::string_view::npos) amp = raw.size();
    const std::string_view part = raw.substr(pos, amp - pos);
    if (!part.empty()) {
      const std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        pairs_.emplace_back(form_decode(part), std::string());
      } else {
        pairs_.emplace_back(form_decode(part.substr(0, eq)), form_decode(part.substr(eq + 1)));
      }
    }
    pos = amp + 1;
  }
}

void QueryReader::fail(std::string_view whole_reason) {
  throw Rejection(400, "Failed to deserialize query string: " + std::string(whole_reason));
}

void QueryReader::fail(std::string_view key, std::string_view reason) {
  fail(std::string(key) + ": " + std::string(reason));
}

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
  if (words.size() > 2) reason += "one of ";
  std::size_t i = 0;
  for (const auto w : words) {
    if (i > 0) reason += words.size() == 2 ? " or " : ", ";
    reason += backquoted(w);
    ++i;
  }
  fail(key, reason);
}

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
    if (s.empty() || (negative && !is_signed)) fail(key, "invalid digit found in string");
  }
  const std::uint64_t limit = negative ? max_negative : max_positive;
  std::uint64_t magnitude = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') fail(key, "invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10 || digit > limit) {
      fail(key, negative ? "number too small to fit in target type" : "number too large to fit in target type");
    }
    magnitude = magnitude * 10 + digit;
  }
  return std::pair{negative, magnitude};
}

}  // namespace morvel::http
