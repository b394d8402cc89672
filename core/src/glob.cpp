/*
 * Compiles path patterns into brace-free token sequences and tests paths against them. Compiler
 * reads the pattern as code points, gathers pieces of alternatives and multiplies them out; a
 * malformed pattern throws GlobError. Glob::compile then notes the literal bytes at both ends of
 * each sequence, which matches() checks cheaply before it runs the full matcher. Literals are
 * compared byte by byte, while wildcards and classes take whole characters. The matcher gives '/'
 * no special meaning, so even a single star crosses folders.
 */
#include "morvel_core/glob.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "morvel_core/text.hpp"

namespace morvel_core::glob {

namespace {

using detail::Token;
using Seq = std::vector<Token>;

constexpr std::size_t k_max_alternatives = 4096;

// Length of the UTF-8 sequence starting at s[i] (1 for a stray byte).
std::size_t char_len(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4. A
  // continuation byte in lead position counts as 1.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end is taken byte by byte, so a position advanced by the result
  // never passes the end.
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

char32_t decode(std::string_view s, std::size_t i, std::size_t n) {
  const auto b = static_cast<unsigned char>(s[i]);
  // A stray byte becomes U+FFFD, so a class can still be tested against it.
  if (n == 1) return b < 0x80 ? b : 0xFFFD;
  // The mask drops the length bits: for 0xC3 0xA9 it keeps 3, and (3 << 6) | 0x29 gives 0xE9.
  char32_t c = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

Token literal(char c) { return Token{Token::Kind::literal, c, false, {}}; }
Token star() { return Token{Token::Kind::star, 0, false, {}}; }

// A pattern read into pieces: each piece is a set of alternative token sequences (a plain token is
// a piece with one alternative of one token).
class Compiler {
 public:
  explicit Compiler(std::string_view pattern) : p_(pattern), cps_(text::to_u32(pattern)) {}

  std::vector<Seq> compile() {
    std::vector<std::vector<Seq>> pieces;
    std::vector<Seq>* group = nullptr;  // the alternatives of an open {...}
    // Owns the groups that `group` points into. It grows only while no group is open, so a
    // reallocation can't leave that pointer dangling.
    std::vector<std::vector<Seq>> group_holder;
    auto emit = [&](Seq seq) {
      // Inside braces tokens extend the alternative being read; outside, they form a piece of
      // their own with one choice.
      if (group) {
        auto& cur = group->back();
        cur.insert(cur.end(), seq.begin(), seq.end());
      } else {
        pieces.push_back({std::move(seq)});
      }
    };
    for (i_ = 0; i_ < cps_.size(); ++i_) {
      const char32_t c = cps_[i_];
      switch (c) {
        case '\\':
          if (i_ + 1 >= cps_.size()) fail("dangling '\\'");
          emit(literal_seq(cps_[++i_]));
          break;
        case '?': emit({Token{Token::Kind::any, 0, false, {}}}); break;
        case '[': emit({read_class()}); break;
        case '*':
          if (i_ + 1 < cps_.size() && cps_[i_ + 1] == '*') {
            if (group) {  // inside {...} a double star is a plain star
              ++i_;
              emit({star()});
            } else {
              pieces.push_back(recursive());
            }
          } else {
            emit({star()});
          }
          break;
        case '{':
          if (group) fail("nested alternate groups are not allowed");
          // Starts with one empty alternative, so "{,a}" matches nothing or "a".
          group_holder.push_back({Seq{}});
          group = &group_holder.back();
          break;
        case ',':
          if (group) group->push_back({});
          else emit(literal_seq(c));
          break;
        case '}':
          if (!group) fail("unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)");
          pieces.push_back(std::move(*group));
          group = nullptr;
          break;
        default: emit(literal_seq(c));
      }
    }
    if (group) fail("unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)");
    return expand(pieces);
  }

 private:
  [[noreturn]] void fail(const std::string& message) const { throw GlobError(std::string(p_), message); }

  // A character outside ASCII becomes several literal tokens, one for each UTF-8 byte, which lets
  // prefixes, suffixes and step() work on bytes.
  static Seq literal_seq(char32_t c) {
    std::string bytes;
    text::append_utf8(bytes, c);
    Seq seq;
    for (const char b : bytes) seq.push_back(literal(b));
    return seq;
  }

  // "**" at i_: must be a whole path component. "**/" may match nothing or any run ending in "/";
  // a final "**" matches everything.
  std::vector<Seq> recursive() {
    const bool starts_component = i_ == 0 || cps_[i_ - 1] == '/';
    const bool at_end = i_ + 2 == cps_.size();
    const bool before_slash = !at_end && cps_[i_ + 2] == '/';
    if (!starts_component || !(at_end || before_slash)) fail("invalid use of **; must be one path component");
    ++i_;  // the second star
    if (at_end) return {Seq{star()}};
    ++i_;  // the slash
    return {Seq{}, Seq{star(), literal('/')}};
  }

  // Entered with i_ on '[' and left with i_ on the closing ']', which the loop in compile() then
  // steps over. A backslash is an ordinary member here.
  Token read_class() {
    Token t{Token::Kind::cls, 0, false, {}};
    std::size_t j = i_ + 1;
    if (j < cps_.size() && (cps_[j] == '!' || cps_[j] == '^')) {
      t.negated = true;
      ++j;
    }
    bool first = true;
    for (; j < cps_.size(); ++j) {
      const char32_t c = cps_[j];
      // A ']' in first place, also after '!' or '^', is a member: "[]a]" matches "]" or "a".
      if (c == ']' && !first) {
        i_ = j;
        return t;
      }
      first = false;
      // A '-' right before the closing ']' is no range: "[a-]" matches "a" or "-".
      if (j + 2 < cps_.size() && cps_[j + 1] == '-' && cps_[j + 2] != ']') {
        const char32_t hi = cps_[j + 2];
        if (c > hi) {
          std::string a, b;
          text::append_utf8(a, c);
          text::append_utf8(b, hi);
          fail(fmt::format("invalid range; '{}' > '{}'", a, b));
        }
        t.ranges.emplace_back(c, hi);
        j += 2;
      } else {
        t.ranges.emplace_back(c, c);
      }
    }
    fail("unclosed character class; missing ']'");
  }

  // The cartesian product of the pieces, with runs of stars merged.
  std::vector<Seq> expand(const std::vector<std::vector<Seq>>& pieces) const {
    // The product starts from one empty sequence, so an empty pattern matches just the empty path.
    std::vector<Seq> out{Seq{}};
    for (const auto& alts : pieces) {
      // Checked before the product is built, so an oversized pattern costs no memory for it.
      if (out.size() * alts.size() > k_max_alternatives) fail("too many alternatives");
      std::vector<Seq> next;
      for (const auto& prefix : out)
        for (const auto& alt : alts) {
          Seq s = prefix;
          for (const auto& tok : alt)
            if (!(tok.kind == Token::Kind::star && !s.empty() && s.back().kind == Token::Kind::star)) s.push_back(tok);
          next.push_back(std::move(s));
        }
      out = std::move(next);
    }
    std::sort(out.begin(), out.end(), [](const Seq& a, const Seq& b) { return a.size() < b.size(); });
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  std::string_view p_;
  std::u32string cps_;
  std::size_t i_ = 0;
};

// Matches one non-star token at s[i]; returns the position after it, or npos.
std::size_t step(const Token& t, std::string_view s, std::size_t i) {
  // The caller guarantees i < s.size(); the byte is read unchecked.
  if (t.kind == Token::Kind::literal) return s[i] == t.byte ? i + 1 : std::string_view::npos;
  const std::size_t n = char_len(s, i);
  if (t.kind == Token::Kind::any) return i + n;
  const char32_t c = decode(s, i, n);
  const bool in = std::any_of(t.ranges.begin(), t.ranges.end(), [c](const auto& r) { return r.first <= c && c <= r.second; });
  return in != t.negated ? i + n : std::string_view::npos;
}

// Wildcard matching that backtracks only to the last star: linear in practice, O(n*m) at worst.
// Stars advance by whole characters, so every token starts on a character boundary.
bool match_seq(const Seq& seq, std::string_view s) {
  std::size_t p = 0, i = 0;
  // The last star seen and the end of the text it has taken so far, which is where a retry starts.
  std::size_t star_p = std::string_view::npos, star_i = 0;
  while (i < s.size()) {
    if (p < seq.size() && seq[p].kind == Token::Kind::star) {
      star_p = p++;
      star_i = i;
      continue;
    }
    if (p < seq.size()) {
      const std::size_t next = step(seq[p], s, i);
      if (next != std::string_view::npos) {
        ++p;
        i = next;
        continue;
      }
    }
    // The token failed, or the tokens ran out with text left. The last star takes one more
    // character and matching resumes behind it: "*ab" on "aab" fails at the second 'a', then
    // succeeds from index 1.
    if (star_p == std::string_view::npos) return false;
    star_i += char_len(s, star_i);
    i = star_i;
    p = star_p + 1;
  }
  while (p < seq.size() && seq[p].kind == Token::Kind::star) ++p;
  // With the text used up, only stars may remain, as they match nothing too.
  return p == seq.size();
}

}  // namespace

GlobError::GlobError(std::string pattern, const std::string& message)
    : std::runtime_error(message), pattern_(std::move(pattern)) {}

Glob Glob::compile(std::string_view pattern) {
  Glob g;
  g.pattern_ = std::string(pattern);
  for (auto& seq : Compiler(pattern).compile()) {
    detail::Alternative alt;
    for (auto it = seq.begin(); it != seq.end() && it->kind == Token::Kind::literal; ++it) alt.prefix += it->byte;
    for (auto it = seq.rbegin(); it != seq.rend() && it->kind == Token::Kind::literal; ++it) alt.suffix.insert(0, 1, it->byte);
    alt.tokens = std::move(seq);
    g.alternatives_.push_back(std::move(alt));
  }
  return g;
}

bool Glob::matches(std::string_view path) const {
  return std::any_of(alternatives_.begin(), alternatives_.end(), [&](const detail::Alternative& a) {
    // Prefix and suffix may overlap in a short path, so the matcher still decides: "abc" passes
    // both tests for "ab*bc" but doesn't match.
    return path.starts_with(a.prefix) && path.ends_with(a.suffix) && match_seq(a.tokens, path);
  });
}

GlobSet::GlobSet(std::vector<Glob> globs) : globs_(std::move(globs)) {}

bool GlobSet::is_match(std::string_view path) const {
  // An empty set matches no path.
  return std::any_of(globs_.begin(), globs_.end(), [&](const Glob& g) { return g.matches(path); });
}

// The generic form has '/' separators, as patterns do. The explicit view selects the other
// overload, and the temporary string lives until that call returns.
bool GlobSet::is_match(const std::filesystem::path& path) const { return is_match(std::string_view(path.generic_string())); }

}  // namespace morvel_core::glob
