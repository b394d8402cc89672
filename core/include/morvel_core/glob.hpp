#pragma once
// Glob patterns for paths, compiled once and matched many times.
//
// Syntax: `?` matches one character and `*` any run of characters, "/" included; `**` as a whole
// path component matches any number of components ("**/x" also matches "x", "a/**" everything
// below "a", "a/**/b" also "a/b"); `[abc]`, `[a-z]`, `[!a-z]` / `[^a-z]` match one character of (not
// of) a class; `{a,b}` matches either alternative (no nesting); `\` makes the next character literal.
// Matching is case-sensitive and over the whole path.

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvel_core::glob {

namespace detail {
// One element of a compiled pattern. Literal: one byte. Any: one character. Star: any run of
// characters. Class: one character in (or, negated, not in) the ranges.
struct Token {
  enum class Kind { literal, any, star, cls } kind;
  char byte = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;

  friend bool operator==(const Token&, const Token&) = default;
};

// One alternative of a pattern: its tokens, and the literal bytes every match starts and ends with
// (a quick test before the full match).
struct Alternative {
  std::vector<Token> tokens;
  std::string prefix;
  std::string suffix;
};
}  // namespace detail

// A pattern that does not compile; what() says why ("unclosed character class; missing ']'").
class GlobError : public std::runtime_error {
 public:
  GlobError(std::string pattern, const std::string& message);
  const std::string& pattern() const { return pattern_; }

 private:
  std::string pattern_;
};

class Glob {
 public:
  // Throws GlobError.
  static Glob compile(std::string_view pattern);
  bool matches(std::string_view path) const;
  const std::string& pattern() const { return pattern_; }

 private:
  std::string pattern_;
  // Each alternative is a plain sequence of tokens; the pattern matches when one of them does.
  std::vector<detail::Alternative> alternatives_;
};

// A set of globs that tells whether a path matches any of them.
class GlobSet {
 public:
  GlobSet() = default;
  explicit GlobSet(std::vector<Glob> globs);
  bool is_match(std::string_view path) const;
  bool is_match(const char* path) const { return is_match(std::string_view(path)); }
  bool is_match(const std::string& path) const { return is_match(std::string_view(path)); }
  // The path's generic form ("/" separators) is matched.
  bool is_match(const std::filesystem::path& path) const;
  std::size_t size() const { return globs_.size(); }
  bool empty() const { return globs_.empty(); }

 private:
  std::vector<Glob> globs_;
};

}  // namespace morvel_core::glob
