#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

#include "morvelnet/header_value.hpp"

namespace morvelnet {
namespace {

// Decodes the encoded words the way a reader of the header would: words separated by single spaces,
// their bytes joined.
std::string decode(const std::string& value) {
  std::string out;
  std::size_t at = 0;
  while (at < value.size()) {
    EXPECT_EQ(value.compare(at, 10, "=?utf-8?q?"), 0) << value;
    const auto end = value.find("?=", at + 10);
    if (end == std::string::npos) {
      ADD_FAILURE() << "unclosed word in " << value;
      return out;
    }
    EXPECT_LE(end + 2 - at, 75u) << "word longer than 75 characters";
    for (std::size_t i = at + 10; i < end; ++i) {
      if (value[i] == '_') {
        out += ' ';
      } else if (value[i] == '=') {
        out += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        EXPECT_TRUE(value[i] > 0x20 && value[i] < 0x7F && value[i] != '?') << value;
        out += value[i];
      }
    }
    at = end + 2;
    if (at < value.size()) {
      EXPECT_EQ(value[at], ' ');
      ++at;
    }
  }
  return out;
}

TEST(HeaderValue, PlainTextStaysAsItIs) {
  for (const std::string text : {"", "DJ Example", "a=b?c_d", "tab\tinside", "~!@#$%^&*()"}) {
    EXPECT_EQ(header_value(text), text);
  }
}

TEST(HeaderValue, OtherTextBecomesEncodedWordsThatDecodeBack) {
  const std::string cases[] = {
      "Zoë",
      "José Müller",
      "line\nbreak",
      "nul\0inside"s,
      "\xff\xfe not utf-8",
      "emoji 🎧🎶 and = ? _ signs",
      std::string(40, 'a') + "é" + std::string(100, 'b'),
      std::string(60, '\xC3') ,  // stray lead bytes, each a character of its own
      // Plain ASCII that a reader would take for an encoded word, or trim.
      "=?utf-8?q?dj=40example.com?=",
      "=?UTF-8?Q?x?= =?utf-8?q?y?=",
      "a=?b",
      " padded\t",
  };
  for (const auto& text : cases) {
    const std::string v = header_value(text);
    for (const char c : v) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << v;
    EXPECT_EQ(decode(v), text) << v;
  }
  EXPECT_EQ(header_value("Zoë"), "=?utf-8?q?Zo=C3=AB?=");
  EXPECT_EQ(header_value("é a_b"), "=?utf-8?q?=C3=A9_a=5Fb?=");
}

TEST(HeaderValue, LongTextSplitsBetweenCharactersNeverInside) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "é";
  const std::string v = header_value(text);
  std::size_t words = 0;
  for (std::size_t at = 0; at < v.size();) {
    const auto end = v.find("?=", at + 10);
    const std::string word = v.substr(at, end + 2 - at);
    EXPECT_LE(word.size(), 75u);
    // 6 bytes per character: the word holds whole characters only.
    EXPECT_EQ((word.size() - 12) % 6, 0u) << word;
    ++words;
    at = end + 3;
  }
  EXPECT_GT(words, 1u);
  EXPECT_EQ(decode(v), text);
}

}  // namespace
}  // namespace morvelnet
