#include <gtest/gtest.h>

#include <random>
#include <string>

#include "morvel_core/releases/parse.hpp"
#include "morvel_core/text.hpp"

namespace morvel_core::releases {
// Shows a failing parse readably.
void PrintTo(const ParsedName& p, std::ostream* os) {
  *os << "{title \"" << p.title << "\", artist " << (p.artist ? "\"" + *p.artist + "\"" : "none") << ", year "
      << (p.year ? std::to_string(*p.year) : "none") << ", tags";
  for (const auto& t : p.tags) *os << " " << t;
  *os << "}";
}
}  // namespace morvel_core::releases

namespace release_name_test {

using morvel_core::releases::as_year;
using morvel_core::releases::format_tag;
using morvel_core::releases::parse_release_name;
using morvel_core::releases::ParsedName;
using morvel_core::releases::various;
using Tags = std::vector<std::string>;
constexpr std::nullopt_t none = std::nullopt;

struct NameCase {
  std::string name;
  ParsedName want;
};

void expect_parses(const std::vector<NameCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(parse_release_name(c.name), c.want) << "name: " << c.name;
  }
}

TEST(ReleaseName, DocumentedForms) {
  expect_parses({
      {"Artist - Title (2019) [FLAC]", {"Title", {"FLAC"}, "Artist", 2019}},
      {"Artist-Title-WEB-2021", {"Title", {"WEB"}, "Artist", 2021}},
      {"Artist_-_Title-WEB-2021", {"Title-WEB-2021", {}, "Artist", none}},
      {"Artist \u2014 Title", {"Title", {}, "Artist", none}},
      {"Artist \u2013 Title", {"Title", {}, "Artist", none}},
      {"Some Artist-Some Title", {"Some Artist-Some Title", {}, none, none}},
      {"Some Artist-Some Title-2020", {"Some Title", {}, "Some Artist", 2020}},
      {"Artist - Title - Remixes", {"Title - Remixes", {}, "Artist", none}},
      {"VA - Summer Hits (Some Records) [WEB]", {"Summer Hits", {"WEB"}, "Various Artists", none}},
      {"Title (Deluxe Edition)", {"Title (Deluxe Edition)", {}, none, none}},
      {"Artist - Title (CD FLAC)", {"Title", {"CD", "FLAC"}, "Artist", none}},
      {"Artist - Title EP 2020 WEB", {"Title EP", {"WEB"}, "Artist", 2020}},
      {"Artist - Title 2018 2019", {"Title", {}, "Artist", 2018}},
      {"Artist - Title [2CD] [24bit-96kHz]", {"Title", {"2CD", "24bit"}, "Artist", none}},
      {"2019", {"2019", {}, none, 2019}},
      {"[WEB]", {"[WEB]", {"WEB"}, none, none}},
      {"Title [Deluxe", {"Title [Deluxe", {}, none, none}},
      {"Title (Deluxe", {"Title (Deluxe", {}, none, none}},
  });
}

TEST(ReleaseName, RealWorldFolderNames) {
  expect_parses({
      // scene style
      {"Fred_Again-Actual_Life_3-WEB-2022", {"Actual Life 3", {"WEB"}, "Fred Again", 2022}},
      {"Floating_Points-Cascade-(NINJA123)-WEB-2024", {"Cascade - (NINJA123)", {"WEB"}, "Floating Points", 2024}},
      {"VA-Club_Tools_Vol_4-2CD-FLAC-2019", {"Club Tools Vol 4", {"2CD", "FLAC"}, "Various Artists", 2019}},
      {"Artist-Title-(Vinyl)-16BIT-LOSSLESS-2001", {"Title", {"Vinyl", "16bit", "Lossless"}, "Artist", 2001}},
      // Bandcamp style
      {"Jon Hopkins - Singularity", {"Singularity", {}, "Jon Hopkins", none}},
      {"Artist - Album (24bit-96kHz) [FLAC]", {"Album (24bit-96kHz)", {"FLAC"}, "Artist", none}},
      {"Artist - Album [2020] [MP3 320]", {"Album", {"MP3", "320"}, "Artist", 2020}},
      {"V.A. - Compilation Vol. 2 (2CD) MP3 320", {"Compilation Vol. 2", {"2CD", "320", "MP3"}, "Various Artists", none}},
      // Beatport style: catalogue numbers and label groups
      {"[CAT001] Artist - Title", {"Title", {}, "Artist", none}},
      {"Artist - Title (Extended Mix) [Label Recordings]", {"Title (Extended Mix)", {}, "Artist", none}},
      {"Artist - Title [KNTXT023] (Drumcode Recordings) 2023", {"Title", {}, "Artist", 2023}},
      {"Artist - Title EP [CAT-99] (WEB) V0", {"Title EP", {"WEB", "320"}, "Artist", none}},
      {"Various Artists - Ibiza 2021 (2021)", {"Ibiza", {}, "Various Artists", 2021}},
      {"v/a - Mix - 1999", {"Mix", {}, "Various Artists", 1999}},
      // years and nesting
      {"Artist - Title (Remixes (2020)) 2019", {"Title (Remixes (2020))", {}, "Artist", 2019}},
      {"Artist - Title [[nested] WEB]", {"Title", {"WEB"}, "Artist", none}},
      {"Artist - Title 1899 2100", {"Title 1899 2100", {}, "Artist", none}},
      {"Artist - LP", {"LP", {}, "Artist", none}},
      // unicode
      {"Sigur R\u00f3s - \u00c1g\u00e6tis byrjun (1999) [FLAC 24bit]",
       {"\u00c1g\u00e6tis byrjun", {"FLAC", "24bit"}, "Sigur R\u00f3s", 1999}},
      {"\u5742\u672c\u9f8d\u4e00 - async [24bit-48kHz]", {"async", {"24bit"}, "\u5742\u672c\u9f8d\u4e00", none}},
      {"\u0410\u0440\u0442\u0438\u0441\u0442 \u2013 \u0410\u043b\u044c\u0431\u043e\u043c (Vinyl) 2019",
       {"\u0410\u043b\u044c\u0431\u043e\u043c", {"Vinyl"}, "\u0410\u0440\u0442\u0438\u0441\u0442", 2019}},
      {"Artist\u3000-\u3000Title\u00a0WEB", {"Title", {"WEB"}, "Artist", none}},
  });
}

TEST(ReleaseName, DegenerateNames) {
  expect_parses({
      {"", {"", {}, none, none}},
      {"   ", {"", {}, none, none}},
      {"  Title  ", {"Title", {}, none, none}},
      {"---", {"---", {}, none, none}},
      {" - ", {"-", {}, none, none}},
      {"()", {"()", {}, none, none}},
      {"[]", {"[]", {}, none, none}},
      {"][)(", {"][)(", {}, none, none}},
      {"WEB", {"WEB", {"WEB"}, none, none}},
      {"FLAC - WEB", {"FLAC - WEB", {"FLAC", "WEB"}, none, none}},
      {"a\xff" "b - c", {"c", {}, "a\uFFFDb", none}},
      {"\xc3", {"\uFFFD", {}, none, none}},
  });
}

TEST(ReleaseName, FormatTags) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"-flac-", "FLAC"}, {"V0", "320"},     {"v0", "320"},      {"320kbps", "320"}, {"vinylrip", "Vinyl"},
      {"CD", "CD"},       {"2cd", "2CD"},    {"10CD", "10CD"},   {"24Bit", "24bit"}, {"(Single)", "Single"},
      {"web", "WEB"},     {"CDs", none},     {"A2CD", none},     {"CD2", none},      {"", none},
      {"--", none},       {"WEB DL", none},  {"\u00e9WEB", none}, {"\u00b2CD", none}, {"\xffWEB\xff", "WEB"},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(format_tag(word), want) << "word: " << word;
}

TEST(ReleaseName, YearsAndVariousArtists) {
  EXPECT_EQ(as_year(" 1999 "), 1999);
  EXPECT_EQ(as_year("\u00a02099\t"), 2099);
  for (const std::string bad : {"1899", "2100", "99", "20a1", "20190", "\uff12\uff10\uff11\uff19", ""}) {
    EXPECT_EQ(as_year(bad), none) << bad;
  }
  for (const std::string form : {"VA", "va", "V/A", "V.A.", "Various", "VARIOUS ARTISTS"}) {
    EXPECT_EQ(various(form), "Various Artists") << form;
  }
  for (const std::string other : {"Various Artists Vol. 1", " VA", "V A", "Vanessa"}) {
    EXPECT_EQ(various(other), other);
  }
}

// Any folder name parses: the result is valid UTF-8, its tags are distinct format tags, the year is
// in range, and the title is empty only for an empty or blank name.
TEST(ReleaseName, ArbitraryNamesParse) {
  const std::vector<std::string> pieces{
      "[", "]", "(", ")", "-", " - ", "_", " ", "\u2014", "\u2013", "2019", "1999", "WEB", "EP", "LP", "FLAC",
      "2CD", "VA", "Records", "\u00e9", "\u6771\u4eac", "\u3000", "\xff", "\xc3", "\xe2\x80", ".", "/", "320"};
  std::mt19937 rng(20261214);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  for (int i = 0; i < 20000; ++i) {
    std::string name;
    const size_t budget = (i % 50 == 0) ? 255 : static_cast<size_t>(i % 64);
    while (name.size() < budget) {
      if (i % 3 == 0) {
        name += static_cast<char>(byte(rng));
      } else {
        name += pieces[pick(rng)];
      }
    }
    const auto parsed = parse_release_name(name);
    ASSERT_TRUE(morvel_core::text::is_valid_utf8(parsed.title)) << name;
    if (parsed.artist) {
      ASSERT_TRUE(morvel_core::text::is_valid_utf8(*parsed.artist)) << name;
    }
    if (parsed.year) {
      ASSERT_TRUE(*parsed.year >= 1900 && *parsed.year <= 2099) << name;
    }
    for (size_t t = 0; t < parsed.tags.size(); ++t) {
      ASSERT_EQ(format_tag(parsed.tags[t]), parsed.tags[t]) << name;
      for (size_t u = 0; u < t; ++u) ASSERT_NE(parsed.tags[t], parsed.tags[u]) << name;
    }
    const auto blank = morvel_core::text::trim(morvel_core::text::lossy_utf8(name)).empty();
    ASSERT_EQ(parsed.title.empty(), blank) << name;
  }
}

}  // namespace release_name_test
