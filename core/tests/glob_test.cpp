/*
 * Pins down the glob dialect from several sides: a table of pattern and path pairs, a table of bad
 * patterns with their exact messages, and a random comparison with fnmatch(3). A pattern is
 * compiled first, which throws GlobError if it is malformed, and the compiled Glob is then asked
 * about whole paths. GlobSet takes compiled globs and matches when at least one of them does.
 */
#include "morvel_core/glob.hpp"

#include <fnmatch.h>

#include <random>

#include <gtest/gtest.h>

namespace {

using morvel_core::glob::Glob;
using morvel_core::glob::GlobError;
using morvel_core::glob::GlobSet;

TEST(Glob, Matches) {
  const struct {
    const char* pattern;
    const char* path;
    bool expected;
  } cases[] = {
      // `*` and `?` cross "/".
      {"*.mp3", "a.mp3", true},
      {"*.mp3", "Artist/a.mp3", true},
      {"a?c", "a/c", true},
      {"*.mp3", "a.mp3.part", false},
      // `**` as a whole component.
      {"**/.*", ".DS_Store", true},
      {"**/.*", "Release/.DS_Store", true},
      {"**/.*", "Release/.hidden/track.mp3", true},
      {"**/.*", "Release/track.mp3", false},
      {"**/*.part", "x.mp3.part", true},
      {"**/*.part", "deep/down/x.mp3.part", true},
      {"**/*.part", "x.partial", false},
      {"**", "anything/at/all", true},
      {"a/**", "a/b/c", true},
      {"a/**", "a", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "ab", false},
      // Classes, alternatives, escapes, case.
      {"[abc].mp3", "b.mp3", true},
      {"[a-c].mp3", "d.mp3", false},
      {"[!a-c].mp3", "d.mp3", true},
      {"[^a-c].mp3", "a.mp3", false},
      {"[]x].mp3", "].mp3", true},
      {"[a-].mp3", "-.mp3", true},
      {"*.{mp3,flac}", "a.flac", true},
      {"*.{mp3,flac}", "a.wav", false},
      {"{,x}y", "y", true},
      {"a,b", "a,b", true},
      {"\\*.mp3", "*.mp3", true},
      {"\\*.mp3", "a.mp3", false},
      {"*.MP3", "a.mp3", false},
      {"*.!qB", "x.mp3.!qB", true},
      // Characters beyond ASCII count as one.
      {"?.mp3", "é.mp3", true},
      {"[é].mp3", "é.mp3", true},
      {"*[!é]", "é", false},
      {"caf?", "café", true},
      {"", "", true},
      {"", "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Glob::compile(c.pattern).matches(c.path), c.expected) << c.pattern << " ~ " << c.path;
}

TEST(Glob, BadPatterns) {
  // Messages are compared in full, hints included, so rewording one means changing it here as
  // well.
  const struct {
    const char* pattern;
    const char* message;
  } cases[] = {
      {"[abc", "unclosed character class; missing ']'"},
      {"[z-a]", "invalid range; 'z' > 'a'"},
      {"{a,b", "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)"},
      {"a}", "unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)"},
      {"{a,{b}}", "nested alternate groups are not allowed"},
      {"a\\", "dangling '\\'"},
      {"a**", "invalid use of **; must be one path component"},
      {"**a", "invalid use of **; must be one path component"},
      {"a/**b/c", "invalid use of **; must be one path component"},
  };
  for (const auto& c : cases) {
    try {
      Glob::compile(c.pattern);
      ADD_FAILURE() << c.pattern << " compiled";
    } catch (const GlobError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.pattern;
      EXPECT_EQ(e.pattern(), c.pattern);
    }
  }
}

TEST(Glob, PathologicalPatternStaysFast) {
  // Backtracking to every star would take ages here; matching is linear-ish.
  const auto g = Glob::compile("*a*a*a*a*a*a*a*a*a*a*b");
  // The path has no "b", so no split of the letters among the ten stars can succeed, and a matcher
  // that tried them all would not finish.
  EXPECT_FALSE(g.matches(std::string(20000, 'a')));
}

TEST(Glob, AgreesWithTheCLibraryOnSharedSyntax) {
  // Without "**" and braces, and without FNM_PATHNAME, fnmatch(3) has the same meaning.
  const std::vector<std::string> pieces = {"a", "b", "/", ".", "*", "?", "[ab]", "[!a]", "[.-/]", "\\*"};
  const std::string letters = "ab/.*";
  // A fixed seed, so each run tries the same patterns and a mismatch can be repeated.
  std::mt19937 rng(12345);
  for (int round = 0; round < 20000; ++round) {
    std::string pattern, path;
    // Counts down to 0 inclusive, so 1 to 6 pieces are drawn; the path below gets 0 to 7 letters.
    for (int n = rng() % 6; n >= 0; --n) {
      const auto& piece = pieces[rng() % pieces.size()];
      // An escaped star ends in "*" too, so a star drawn after it is also dropped, which costs
      // only some variety.
      if (piece == "*" && !pattern.empty() && pattern.back() == '*') continue;  // "**" means more here
      pattern += piece;
    }
    for (int n = rng() % 8; n > 0; --n) path += letters[rng() % letters.size()];
    const bool expected = ::fnmatch(pattern.c_str(), path.c_str(), 0) == 0;
    ASSERT_EQ(Glob::compile(pattern).matches(path), expected) << pattern << " ~ " << path;
  }
}

TEST(GlobSet, MatchesAnyOfItsPatterns) {
  const GlobSet set({Glob::compile("**/*.part"), Glob::compile("**/.*")});
  EXPECT_TRUE(set.is_match("Album/01.mp3.part"));
  EXPECT_TRUE(set.is_match(std::filesystem::path("Album/.DS_Store")));
  EXPECT_FALSE(set.is_match("Album/01.mp3"));
  // A set with no patterns matches nothing.
  EXPECT_FALSE(GlobSet().is_match("anything"));
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
