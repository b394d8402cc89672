// Names around a keep: batch names, kept file names from the rename template, stored paths.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "morvel_core/curation.hpp"
#include "support/curation_fixture.hpp"

using morvel_core::curation::is_keep_batch;
using morvel_core::curation::rel_string;
using morvel_core::curation::render_file_name;
using morvel_core::curation::today_batch;
using morvel_core::db::Track;

namespace curation_keep_names_test {

Track track(std::optional<std::string> artist, std::optional<std::string> title, std::optional<int> year = {}) {
  Track t;
  t.artist = std::move(artist);
  t.title = std::move(title);
  t.year = year;
  return t;
}

TEST(KeepNames, BatchNamesAreDatesOfTheFormatAndOnePlainFolderName) {
  morvel_test::CurationWorld w;
  const auto config = w.config();
  EXPECT_TRUE(is_keep_batch("20261019", config));
  EXPECT_TRUE(is_keep_batch(today_batch(config), config));
  for (const char* bad : {"", "2026-10-19", "20261319", "20261019 x", "../20261019", "20261019/", ".20261019"}) {
    EXPECT_FALSE(is_keep_batch(bad, config)) << bad;
  }
  // A format whose names could read as a path or a hidden folder is still held to one plain name.
  const auto dotted = w.config("batch_format = \"%Y.%m.%d\"\n");
  EXPECT_TRUE(is_keep_batch("2026.10.19", dotted));
  EXPECT_FALSE(is_keep_batch(std::string("2026.10.19\0", 11), dotted));
}

TEST(KeepNames, RenderFileNameFillsThePlaceholdersOrGivesNone) {
  Track t = track("Ana & Bo", "Night/Day", -12);
  t.mix = "Extended Mix";
  t.label = "Label: One";
  struct Case {
    const char* tmpl;
    std::optional<std::string> name;
  } cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"{artist} - {title}", "Ana & Bo - Night-Day.mp3"},
      {"{title} ({mix}) [{label}] {year}", "Night-Day (Extended Mix) [Label- One] -12.mp3"},
      {"{artist}{artist}", "Ana & BoAna & Bo.mp3"},
      {"Kept", "Kept.mp3"},
      {"{unknown} {title}", "{unknown} Night-Day.mp3"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_file_name(c.tmpl, t, "mp3"), c.name) << c.tmpl;

  // A placeholder without a value, or with a blank one, gives none.
  EXPECT_EQ(render_file_name("{artist} - {title}", track("A", std::nullopt), "mp3"), std::nullopt);
  EXPECT_EQ(render_file_name("{artist} - {title}", track("A", "  "), "mp3"), std::nullopt);
  EXPECT_EQ(render_file_name("{year}", track("A", "B"), "mp3"), std::nullopt);
  // Values are used untrimmed; an empty extension leaves no trailing dot.
  EXPECT_EQ(render_file_name("{title}", track("A", " B "), ""), "B");
}

TEST(KeepNames, PlaceholdersInsideTagValuesStayText) {
  // Each value is written once and never read again: a tag holding "{title}" stays that text,
  // and a huge tag full of placeholders costs one pass (it once expanded into megabytes).
  Track t = track("{title} {mix}", "T{artist}");
  t.mix = "M";
  EXPECT_EQ(render_file_name("{artist} - {title}", t, "mp3"), "{title} {mix} - T{artist}.mp3");
  std::string huge;
  while (huge.size() < 14000) huge += "{title}{artist}";
  const auto name = render_file_name("{artist} {artist} {title}", track(huge, huge), "mp3");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->size(), 255U);
  EXPECT_EQ(name->substr(0, 15), "{title}{artist}");
}

TEST(KeepNames, ANameWithNothingUsableKeepsTheFilesOwnName) {
  // A title of ".." would otherwise leave only the extension, or no name at all: a keep would
  // name the batch folder itself.
  for (const char* title : {"..", ".", " . . ", "..."}) {
    EXPECT_EQ(render_file_name("{title}", track("A", title), "mp3"), std::nullopt) << title;
    EXPECT_EQ(render_file_name("{title}", track("A", title), ""), std::nullopt) << title;
  }
  // Slashes and NUL never make more than one name.
  const auto name = render_file_name("{artist}/../{title}", track(std::string("a\0b", 3), "x/y"), "mp3");
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "a-b-..-x-y.mp3");
  const std::string nul_template("../{title}\0/x", 13);
  EXPECT_EQ(render_file_name(nul_template, track("A", "T"), "mp3"), "-T--x.mp3");
}

TEST(KeepNames, LongNamesLeaveRoomForTheTemporaryNameAndASuffix) {
  const std::string title(400, 'x');
  const auto name = render_file_name("{title}", track("A", title), "flac");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->size(), 255u);
  EXPECT_EQ(name->substr(name->size() - 5), ".flac");
  // The numbered name and the hidden temporary name both still fit.
  const auto numbered = morvel_core::transfer::with_suffix("/b", *name, [](const auto& p) {
    return p.filename().native().find("(2)") == std::string::npos;
  });
  EXPECT_LE(numbered.filename().native().size(), 255u);
  EXPECT_NE(numbered.filename().native().find(" (2).flac"), std::string::npos);
  EXPECT_LE(morvel_core::transfer::temp_path_for(numbered).filename().native().size(), 255u);
}

TEST(KeepNames, RelStringJoinsComponentsBelowTheBase) {
  EXPECT_EQ(rel_string("/m/Library/20261019/Rel/01.mp3", "/m/Library"), "20261019/Rel/01.mp3");
  EXPECT_EQ(rel_string("/m/Library//20261019/01.mp3", "/m/Library/"), "20261019/01.mp3");
  EXPECT_EQ(rel_string("/m/Library", "/m/Library"), "");
  EXPECT_EQ(rel_string("/m/Other/01.mp3", "/m/Library"), "//m/Other/01.mp3");
  EXPECT_EQ(rel_string(std::string("/m/L/\xff.mp3"), "/m/L"), "\xef\xbf\xbd.mp3");
}

TEST(KeepNames, AnItemErrorIsWrittenWithIdThenError) {
  const nlohmann::ordered_json j = morvel_core::curation::ItemError{"t1", "track not found"};
  EXPECT_EQ(j.dump(), R"({"id":"t1","error":"track not found"})");
}

}  // namespace curation_keep_names_test
