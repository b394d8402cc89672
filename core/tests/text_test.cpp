#include "morvel_core/text.hpp"

#include <gtest/gtest.h>

namespace text = morvel_core::text;

TEST(Text, LossyUtf8ReplacesIllFormedBytes) {
  EXPECT_EQ(text::lossy_utf8("caf\xc3\xa9"), "caf\xc3\xa9");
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
