/*
 * Pins the text helpers on exact bytes: UTF-8 checking and repair, case mapping, white space and
 * escaping. Most non-ASCII inputs are spelled as hex escapes, so the expected bytes do not hang on
 * the encoding of the source. The escape cases share one table and one loop, which prints the
 * input of a failing case.
 */
#include "morvel_core/text.hpp"

#include <gtest/gtest.h>

#include "morvel_core/escape.hpp"

namespace text = morvel_core::text;

TEST(Text, LossyUtf8ReplacesIllFormedBytes) {
  EXPECT_EQ(text::lossy_utf8("caf\xc3\xa9"), "caf\xc3\xa9");
  // The literal is split because a hex escape takes in every hex digit after it, and b is one.
  // U+FFFD replaces the single bad byte.
  EXPECT_EQ(text::lossy_utf8("a\xff" "b"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(text::lossy_utf8("\xc3"), "\xef\xbf\xbd");
  EXPECT_FALSE(text::is_valid_utf8("\xed\xa0\x80"));  // a surrogate
}

TEST(Text, CaseAndTrim) {
  EXPECT_EQ(text::to_lower("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");  // ÉTÉ
  EXPECT_EQ(text::case_fold("Stra\xc3\x9f" "e"), "strasse");
  EXPECT_EQ(text::ascii_lower("AbC\xc3\x89"), "abc\xc3\x89");
  EXPECT_TRUE(text::iequals_ascii("Me@Example.com", "me@example.COM"));
  EXPECT_EQ(text::trim("\xc2\xa0 x y \t\n"), "x y");  // no-break space counts as white space
  const auto words = text::split_whitespace("  a\xe2\x80\x83" "b  c ");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[1], "b");
}

TEST(Text, EscapeLetsNoControlOrIllFormedByteThrough) {
  struct Case {
    std::string_view in;
    text::EscapeForm form;
    std::string_view out;
  };
  // The NUL case states its length of 4, since a string_view made from the bare literal would end
  // before the NUL.
  const Case cases[] = {
      {"J\xc3\xbcrgen \xe2\x80\x93 ok", {}, "J\xc3\xbcrgen \xe2\x80\x93 ok"},  // other characters stay
      {"a\nb\r\tc\\d", {}, "a\\nb\\r\\tc\\\\d"},
      {"\x1b[31m\x7f", {}, "\\u{1b}[31m\\u{7f}"},
      {"\x1b[31m\x7f", {.controls_as_bytes = true}, "\\x1b[31m\\x7f"},
      {std::string_view("nul\0", 4), {}, "nul\\u{0}"},
      {"c1 \xc2\x85 \xc2\x9f", {.controls_as_bytes = true}, "c1 \\u{85} \\u{9f}"},  // C1 stays a character
      {"line\xe2\x80\xa8para\xe2\x80\xa9", {}, "line\\u{2028}para\\u{2029}"},
      {"\xff \xc3 \xed\xa0\x80 \xc0\xaf", {}, "\\xff \\xc3 \\xed\\xa0\\x80 \\xc0\\xaf"},  // stray, cut short, surrogate, overlong
      {"say \"hi\"", {}, "say \"hi\""},
      {"say \"hi\"\n", {.quoted = true}, "\"say \\\"hi\\\"\\n\""},
      {"", {.quoted = true}, "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::escape(c.in, c.form), c.out) << c.in;
}
