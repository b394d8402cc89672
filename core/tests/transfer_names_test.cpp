// Names around a transfer: numbered free names, safe file names and temporary names.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "morvel_core/text.hpp"
#include "morvel_core/transfer.hpp"

namespace fs = std::filesystem;
using morvel_core::transfer::max_name_bytes;
using morvel_core::transfer::sanitize_file_name;
using morvel_core::transfer::temp_path_for;
using morvel_core::transfer::with_suffix;

namespace {

// Repeats a piece of several bytes, which the fill constructor of std::string can't do with a
// character such as "é". Zero times gives an empty string.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace

TEST(WithSuffix, NumbersTakenNamesBeforeTheLastExtension) {
  struct Case {
    std::string name;
    std::set<std::string> taken;
    std::string expected;
  };
  // The free name itself comes back unchanged; numbering starts at 2 and goes before the last dot.
  // In ".hidden" that dot is the first character, so the stem is empty and the number comes first.
  // The last case passes over 2 to 10 and gets 11.
  const Case cases[] = {
      {"Track.mp3", {}, "Track.mp3"},
      {"Track.mp3", {"Track.mp3"}, "Track (2).mp3"},
      {"Track.mp3", {"Track.mp3", "Track (2).mp3"}, "Track (3).mp3"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (2).gz"},
      {"Name", {"Name"}, "Name (2)"},
      {".hidden", {".hidden"}, " (2).hidden"},
      {"Track.mp3",
       {"Track.mp3", "Track (2).mp3", "Track (3).mp3", "Track (4).mp3", "Track (5).mp3", "Track (6).mp3",
        "Track (7).mp3", "Track (8).mp3", "Track (9).mp3", "Track (10).mp3"},
       "Track (11).mp3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The predicate plays the part of the folder's contents, so no files are needed.
    const auto got = with_suffix("/music/20261019", c.name,
                                 [&](const fs::path& p) { return c.taken.count(p.filename().string()) > 0; });
    EXPECT_EQ(got, fs::path("/music/20261019") / c.expected);
  }
}

TEST(WithSuffix, HasNoUpperBound) {
  int asked = 0;
  const auto got = with_suffix("/d", "Track.mp3", [&](const fs::path& p) {
    ++asked;
    return p.filename() != "Track (1234).mp3";
  });
  EXPECT_EQ(got, fs::path("/d/Track (1234).mp3"));
  // The plain name is asked about first, then the numbers 2 to 1234: 1 + 1233 questions, none
  // asked twice.
  EXPECT_EQ(asked, 1234);
}

TEST(WithSuffix, NumberedLongNamesStayWithinTheLimitOnACharacterBoundary) {
  // 255 bytes; numbered, the stem must lose bytes and is cut back to a whole character.
  const std::string long_name = repeat("音", 83) + "ab.mp3";
  ASSERT_EQ(long_name.size(), 255u);
  const auto got = with_suffix("/d", long_name, [&](const fs::path& p) { return p.filename() == long_name; });
  const auto name = got.filename().string();
  EXPECT_LE(name.size(), max_name_bytes);
  EXPECT_TRUE(morvel_core::text::is_valid_utf8(name));
  EXPECT_EQ(name.substr(name.size() - 8), " (2).mp3");
  // With a limit of 255 bytes, " (2).mp3" takes 8 and leaves 247 for the stem, which holds 82
  // whole characters of three bytes. Asking for 80 catches a stem cut far too short without fixing
  // the exact cut.
  EXPECT_EQ(name.rfind(repeat("音", 80), 0), 0u);
}

TEST(SanitizeFileName, ReplacesSeparatorsAndControlsAndTrimsBlanksAndDots) {
  // Each bad character becomes one dash, even U+0085, which is two bytes long. Dashes are not
  // trimmed: "../../etc/passwd" loses its leading dots but keeps the dash made from the first
  // slash. Where trimming leaves nothing, the name is a single dash.
  const std::pair<std::string, std::string> cases[] = {
      {"AC/DC: Live", "AC-DC- Live"},
      {"  ..Night Drive..  ", "Night Drive"},
      {std::string("a\0b", 3), "a-b"},
      {"tab\there\x1f\x7f", "tab-here--"},
      {"c1\u0085\u009f", "c1--"},
      {"../../etc/passwd", "-..-etc-passwd"},
      {"..", "-"},
      {".", "-"},
      {" \u3000 ", "-"},
      {"", "-"},
      {" . Intro . ", "Intro"},
      {"Café – Beyoncé", "Café – Beyoncé"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(sanitize_file_name(input), expected);
  }
}

TEST(SanitizeFileName, LongNamesAreCutOnACharacterBoundaryKeepingAShortExtension) {
  // Sizes are in bytes. ".aiff" leaves 250 bytes for the stem, so 83 characters of three bytes
  // fit: 249 + 5 = 254. ".m4a" leaves 251, so 62 of four bytes fit: 248 + 4 = 252. In the last
  // case the 251 bytes kept end in the blank, which is trimmed as well: 250 + 4 = 254.
  struct Case {
    std::string name;
    std::string input;
    std::string ends_with;
    std::size_t expected_size;
  };
  // (append, not +: GCC 12 at -O2 warns falsely about moving a long temporary string)
  const Case cases[] = {
      {"ascii with extension", std::string(296, 'a').append(".mp3"), ".mp3", 255},
      {"extension longer than 10 bytes", std::string(200, 'a').append(".").append(100, 'b'), "bbbb", 255},
      // Room for 251 bytes of stem, which would split a two-byte character: 250 are kept.
      {"two-byte characters", repeat("é", 150) + ".mp3", "é.mp3", 254},
      {"three-byte characters", repeat("音", 100) + ".aiff", "音.aiff", 254},
      {"four-byte characters", repeat("🎧", 70) + ".m4a", "🎧.m4a", 252},
      {"blank left at the cut", std::string(250, 'a').append(" ").append(20, 'b').append(".mp3"), "a.mp3", 254},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = sanitize_file_name(c.input);
    EXPECT_EQ(got.size(), c.expected_size);
    EXPECT_TRUE(morvel_core::text::is_valid_utf8(got));
    EXPECT_EQ(got.substr(got.size() - c.ends_with.size()), c.ends_with);
    EXPECT_EQ(got.substr(0, 10), c.input.substr(0, 10));
  }
}

TEST(TempPath, IsAHiddenSiblingThatFitsTheFileSystem) {
  EXPECT_EQ(temp_path_for("/lib/20261019/01 Track.mp3"), fs::path("/lib/20261019/.01 Track.mp3.morvel-tmp"));

  // 245 bytes each; the leading dot and the 11-byte ending would make 257, so the name has to be
  // shortened.
  const std::string a = repeat("é", 120) + "a.mp3";
  const std::string b = repeat("é", 120) + "b.mp3";
  const auto ta = temp_path_for(fs::path("/lib") / a).filename().string();
  const auto tb = temp_path_for(fs::path("/lib") / b).filename().string();
  EXPECT_LE(ta.size(), max_name_bytes);
  EXPECT_TRUE(morvel_core::text::is_valid_utf8(ta));
  EXPECT_EQ(ta.front(), '.');
  EXPECT_EQ(ta.substr(ta.size() - 11), ".morvel-tmp");
  // The two names differ in one byte near the end, just where a plain cut would drop it. Sharing a
  // temporary name would make two transfers into one folder collide.
  EXPECT_NE(ta, tb);
  // The same folder also means the same file system, so the copy can be put in place by a rename.
  EXPECT_EQ(temp_path_for(fs::path("/lib") / a).parent_path(), fs::path("/lib"));
}
