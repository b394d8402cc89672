// Tag reading per container, from files made by ffmpeg (and TagLib for what ffmpeg can't write).

#include <sys/stat.h>

#include <cmath>
#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvel_core/tags.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace morvel_core::tags {
// Readable failure output for whole-record comparisons.
void PrintTo(const FileTags& t, std::ostream* os) {
  // Prints a field only when it holds a value, so a field missing from one side of a failure
  // message was unset there. PrintTo has to stay in the namespace of FileTags, because GoogleTest
  // finds it by argument-dependent lookup and would otherwise fall back to a raw byte dump.
  const auto opt = [os](const char* name, const auto& v) {
    if (v) *os << name << "=" << ::testing::PrintToString(*v) << " ";
  };
  *os << "{ ";
  // The comma operator runs the calls from left to right, so the fields come out in the same order
  // each time.
  opt("duration_ms", t.duration_ms), opt("bpm", t.bpm), opt("artist", t.artist), opt("title", t.title);
  opt("mix", t.mix), opt("label", t.label), opt("musical_key", t.musical_key), opt("album", t.album);
  opt("album_artist", t.album_artist), opt("comment", t.comment), opt("year", t.year);
  opt("track_no", t.track_no), opt("disc_no", t.disc_no);
  *os << "}";
}
}  // namespace morvel_core::tags

namespace tags_test {

using morvel_core::tags::FileTags;
using morvel_test::AudioSpec;
using morvel_test::Picture;
namespace tags = morvel_core::tags;

// One row of the format table: the audio file to make, and what reading it has to return.
struct Case {
  const char* what;
  AudioSpec spec;
  // Compared as a whole record, so a field left unset here asserts that the reader leaves it unset
  // too.
  FileTags want;          // duration_ms is checked separately
  long duration_ms;       // expected playing time
  // Zero demands the exact millisecond, as the FLAC, WAV and AIFF rows do; the MP3 and M4A rows
  // allow 80 ms either way.
  long duration_slack;    // encoders with priming/padding give estimates
};

// Builds an expected record from named texts followed by the numbers in the order year, track,
// disc, BPM. An empty pair of braces skips a number: `{}, 7` means no year and track 7. A key that
// is not compared below is dropped without a message, so a misspelt one shows up as an unset field
// in the failure output.
FileTags want(std::initializer_list<std::pair<const char*, std::string>> texts,
              std::optional<std::int32_t> year = {}, std::optional<std::uint32_t> track = {},
              std::optional<std::uint32_t> disc = {}, std::optional<double> bpm = {}) {
  FileTags t;
  for (const auto& [k, v] : texts) {
    const std::string key = k;
    if (key == "artist") t.artist = v;
    if (key == "title") t.title = v;
    if (key == "mix") t.mix = v;
    if (key == "label") t.label = v;
    if (key == "key") t.musical_key = v;
    if (key == "album") t.album = v;
    if (key == "album_artist") t.album_artist = v;
    if (key == "comment") t.comment = v;
  }
  // The numbers are assigned even when empty, and duration_ms stays unset because the test checks
  // it apart from the rest.
  t.year = year;
  t.track_no = track;
  t.disc_no = disc;
  t.bpm = bpm;
  return t;
}

// The AudioSpec rows are filled by position: format, file name, seconds, ffmpeg metadata, ID3v2
// version, ID3v1 flag, comment, extra items, pictures. In the first row " Artist " is expected
// trimmed, "3/12" as track 3, "2024-05-01" as year 2024, and "Song (Extended Mix)" split into
// title and mix. Where the file has its own subtitle item, that becomes the mix and the title
// keeps its brackets.
std::vector<Case> cases() {
  return {
      {"mp3 ID3v2.4 with every item, a described comment and a plain one",
       {"mp3", "full24.mp3", 1.0,
        {{"title", "Song (Extended Mix)"}, {"artist", " Artist "}, {"album", "Album"}, {"album_artist", "Various"},
         {"date", "2024-05-01"}, {"track", "3/12"}, {"disc", "1/2"}, {"publisher", "Label X"}, {"TKEY", "8A"},
         {"TBPM", "128"}},
        4, false, "plain comment", {{"COMM:described", "not this one"}}, {}},
       want({{"artist", "Artist"}, {"title", "Song"}, {"mix", "Extended Mix"}, {"label", "Label X"}, {"key", "8A"},
             {"album", "Album"}, {"album_artist", "Various"}, {"comment", "plain comment"}},
            2024, 3, 1, 128.0),
       1000, 80},
      {"mp3 ID3v2.3 with a subtitle and only a described comment",
       {"mp3", "sub23.mp3", 1.0, {{"title", "Song (Radio Edit)"}, {"artist", "A"}, {"date", "2019"}}, 3, false, {},
        {{"TIT3", "Club"}, {"COMM:described", "not a plain comment"}}, {}},
       want({{"artist", "A"}, {"title", "Song (Radio Edit)"}, {"mix", "Club"}}, 2019),
       1000, 80},
      {"mp3 with only an ID3v1 tag",
       {"mp3", "v1.mp3", 1.0, {{"title", "V1 Title"}, {"artist", "V1 Artist"}, {"album", "V1 Album"}, {"track", "5"},
                               {"date", "2001"}},
        0, true, {}, {}, {}},
       want({{"artist", "V1 Artist"}, {"title", "V1 Title"}, {"album", "V1 Album"}}, 2001, 5),
       1000, 80},
      {"mp3 without tags falls back to its file name",
       {"mp3", "07 Artist - Title (Club Mix).mp3", 1.0, {}, 0, false, {}, {}, {}},
       want({{"artist", "Artist"}, {"title", "Title"}, {"mix", "Club Mix"}}, {}, 7),
       1000, 80},
      {"mp3 with an upper-case extension",
       {"mp3", "Track.MP3", 1.0, {{"title", "Upper"}}, 4, false, {}, {}, {}},
       want({{"title", "Upper"}}),
       1000, 80},
      {"FLAC: COMMENT beats DESCRIPTION; LABEL, INITIALKEY, decimal BPM",
       {"flac", "full.flac", 1.0,
        {{"title", "Track (VIP)"}, {"artist", "Artist"}, {"album", "Album"}, {"date", "2020-01-01"}, {"track", "2"},
         {"disc", "2"}, {"comment", "description text"}},
        0, false, "flac comment",
        {{"LABEL", "Lbl"}, {"INITIALKEY", "Am"}, {"BPM", " 128.5 "}, {"ALBUMARTIST", "AA"}}, {}},
       want({{"artist", "Artist"}, {"title", "Track"}, {"mix", "VIP"}, {"label", "Lbl"}, {"key", "Am"},
             {"album", "Album"}, {"album_artist", "AA"}, {"comment", "flac comment"}},
            2020, 2, 2, 128.5),
       1000, 0},
      {"FLAC: DESCRIPTION stands in for a missing COMMENT; ORGANIZATION is the label; BPM 0 is none",
       {"flac", "desc.flac", 2.0, {{"title", "Song (Remixed)"}, {"comment", "description text"}}, 0, false, {},
        {{"ORGANIZATION", "Org"}, {"BPM", "0"}, {"KEY", "Fm"}}, {}},
       want({{"title", "Song (Remixed)"}, {"label", "Org"}, {"key", "Fm"}, {"comment", "description text"}}),
       2000, 0},
      {"WAV with a RIFF INFO list only",
       {"wav", "info.wav", 1.0,
        {{"title", "Info Title"}, {"artist", "Info Artist"}, {"album", "Info Album"}, {"comment", "info comment"},
         {"date", "2018"}},
        0, false, {}, {}, {}},
       want({{"artist", "Info Artist"}, {"title", "Info Title"}, {"album", "Info Album"}, {"comment", "info comment"}},
            2018),
       1000, 0},
      {"WAV with an ID3 chunk beside its INFO list reads the ID3 chunk",
       {"wav", "id3.wav", 1.0, {{"title", "Info Title"}}, 3, false, "id3 comment",
        {{"TIT2", "ID3 Title"}, {"TPE1", "ID3 Artist"}, {"TBPM", "124"}}, {}},
       want({{"artist", "ID3 Artist"}, {"title", "ID3 Title"}, {"comment", "id3 comment"}}, {}, {}, {}, 124.0),
       1000, 0},
      {"AIFF with NAME, AUTH and ANNO chunks",
       {"aiff", "text.aiff", 1.0, {{"title", "Name Chunk"}, {"author", "Auth Chunk"}, {"comment", "Anno Chunk"}}, 0,
        false, {}, {}, {}},
       want({{"artist", "Auth Chunk"}, {"title", "Name Chunk"}, {"comment", "Anno Chunk"}}),
       1000, 0},
      {"AIFF with an ID3 chunk reads it, not the text chunks",
       {"aiff", "id3.aif", 1.0, {{"title", "Name Chunk"}, {"artist", "A"}}, 4, false, "aiff comment",
        {{"TIT2", "ID3 Name (Dub)"}, {"TPUB", "Pub"}}, {}},
       want({{"artist", "A"}, {"title", "ID3 Name"}, {"mix", "Dub"}, {"label", "Pub"}, {"comment", "aiff comment"}}),
       1000, 0},
      {"M4A with standard atoms and iTunes freeform items",
       {"m4a", "full.m4a", 1.0,
        {{"title", "Song (feat. Someone) (Radio Edit)"}, {"artist", "Artist"}, {"album", "Album"},
         {"album_artist", "AA"}, {"date", "2022"}, {"track", "4/10"}, {"disc", "1/1"}, {"comment", "m4a comment"}},
        0, false, {},
        {{"----:com.apple.iTunes:LABEL", "M Label"}, {"----:com.apple.iTunes:initialkey", "11B"},
         {"----:com.apple.iTunes:BPM", "126.25"}},
        {}},
       want({{"artist", "Artist"}, {"title", "Song (feat. Someone)"}, {"mix", "Radio Edit"}, {"label", "M Label"},
             {"key", "11B"}, {"album", "Album"}, {"album_artist", "AA"}, {"comment", "m4a comment"}},
            2022, 4, 1, 126.25),
       1000, 80},
      {"M4A with a subtitle item keeps its bracketed title",
       {"m4a", "sub.m4a", 1.0, {{"title", "Song (Club Mix)"}}, 0, false, {},
        {{"----:com.apple.iTunes:SUBTITLE", "Sub"}}, {}},
       want({{"title", "Song (Club Mix)"}, {"mix", "Sub"}}),
       1000, 80},
      {"untagged FLAC with a Unicode name",
       {"flac", "Ünïcødé 名前_-_Tïtle.flac", 1.0, {}, 0, false, {}, {}, {}},
       want({{"title", "Ünïcødé 名前_-_Tïtle"}}),
       1000, 0},
      {"untagged WAV whose name is not UTF-8",
       {"wav", "01_\xff\xfe_-_bad.wav", 1.0, {}, 0, false, {}, {}, {}},
       want({{"artist", "\xEF\xBF\xBD\xEF\xBF\xBD"}, {"title", "bad"}}, {}, 1),
       1000, 0},
  };
}

// Makes the sample files once for the whole suite, since encoding them is slow, and shares them
// between the tests. A test must therefore work on copies and leave the files in made_ as they
// are.
class TagsRead : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<morvel_test::TempDir>();
    // The vector that cases() returns lives until the loop ends; each row is copied into made_
    // beside the path of its file, so nothing refers to it afterwards.
    for (auto& c : cases()) {
      made_.push_back({c, morvel_test::make_audio(dir_->path(), c.spec)});
    }
  }
  static void TearDownTestSuite() {
    // The paths go before the folder that they point into. Both members are static, so without
    // this they would last until the program exits.
    made_.clear();
    dir_.reset();
  }
  // Held by pointer so that the folder comes into being in SetUpTestSuite and not during static
  // initialisation.
  static inline std::unique_ptr<morvel_test::TempDir> dir_;
  // Keeps the order of cases(), which BadFilesGiveAClearErrorNamingTheFile relies on when it takes
  // the first entry.
  static inline std::vector<std::pair<Case, std::filesystem::path>> made_;
};

// Checks the playing time with its tolerance first, then clears it so that all other fields can be
// compared exactly in one step.
TEST_F(TagsRead, EveryFormatReadsItsItems) {
  for (const auto& [c, path] : made_) {
    SCOPED_TRACE(c.what);
    FileTags got = tags::read(path);
    // Fatal because the value is dereferenced next; a failure here ends the test, and later rows
    // are not tried.
    ASSERT_TRUE(got.duration_ms.has_value());
    EXPECT_NEAR(static_cast<double>(*got.duration_ms), static_cast<double>(c.duration_ms),
                static_cast<double>(c.duration_slack));
    // c.want has no duration, so leaving it set would make each row differ.
    got.duration_ms.reset();
    EXPECT_EQ(got, c.want);
  }
}

// For each bad path read() must throw TagReadError with the file's name in its text, while
// front_cover() must return nothing and not throw. A different kind of exception fails the test.
TEST_F(TagsRead, BadFilesGiveAClearErrorNamingTheFile) {
  const auto& d = dir_->path();
  // The first row of cases(), an MP3 with a full ID3v2.4 tag. Cut to 40 bytes below, it still
  // starts like a real file but holds no audio.
  const auto mp3 = made_.front().second;
  // Noise under five extensions, empty files, a playlist posing as M4A, a path that does not exist
  // and a file that isn't audio by its extension either.
  std::vector<std::filesystem::path> bad{
      morvel_test::write_noise(d / "bad" / "noise.mp3", 200'000),
      morvel_test::write_noise(d / "bad" / "noise.flac", 50'000, 2),
      morvel_test::write_noise(d / "bad" / "noise.m4a", 50'000, 3),
      morvel_test::write_noise(d / "bad" / "noise.wav", 50'000, 4),
      morvel_test::write_noise(d / "bad" / "noise.aiff", 50'000, 5),
      dir_->write("bad/empty.mp3", ""),
      dir_->write("bad/empty.flac", ""),
      dir_->write("bad/playlist.m4a", "#EXTM3U\nhttp://example.invalid/x.mp3\n"),
      morvel_test::write_truncated(mp3, d / "bad" / "head.mp3", 40),
      d / "bad" / "missing.mp3",
      dir_->write("bad/notes.txt", "not audio"),
  };
  // A folder whose name ends in an audio extension, so the extension alone must not be taken as
  // proof of a file.
  std::filesystem::create_directories(d / "bad" / "folder.mp3");
  bad.push_back(d / "bad" / "folder.mp3");
  // Opening a FIFO for reading normally waits until somebody opens it for writing, which nobody
  // does here. A reader that opened the path without looking at its type first would hang the
  // test.
  ASSERT_EQ(::mkfifo((d / "bad" / "pipe.mp3").c_str(), 0600), 0);
  bad.push_back(d / "bad" / "pipe.mp3");  // must not block
  for (const auto& p : bad) {
    SCOPED_TRACE(p.string());
    try {
      tags::read(p);
      ADD_FAILURE() << "read succeeded";
    } catch (const tags::TagReadError& e) {
      // Looks for the file name alone, so the message is free to show the full path or just its
      // last part.
      EXPECT_NE(std::string(e.what()).find(p.filename().string()), std::string::npos) << e.what();
    }
    EXPECT_EQ(tags::front_cover(p), std::nullopt);
  }
}

// Cuts every sample file to four lengths and accepts either tags or a TagReadError, since a half
// file may still have its whole tag at the front. A crash or any other exception is a failure, and
// front_cover() may not throw at all.
TEST_F(TagsRead, TruncatedFilesNeverCrash) {
  for (const auto& [c, path] : made_) {
    const auto size = std::filesystem::file_size(path);
    // The list needs a single element type, hence the explicit std::uintmax_t to match
    // file_size(). The two fractions cut inside the body, the two fixed lengths in or near the
    // headers.
    for (const auto keep : {size / 2, size / 7, std::uintmax_t{300}, std::uintmax_t{12}}) {
      // The extension is kept, so the cut file still claims its original format. Files with the
      // same extension overwrite one another, which is fine because each is read before the next
      // is made.
      const auto cut = morvel_test::write_truncated(path, dir_->path() / "cut" / ("x" + path.extension().string()),
                                                    static_cast<std::size_t>(keep));
      try {
        (void)tags::read(cut);
      } catch (const tags::TagReadError&) {
      }
      (void)tags::front_cover(cut);
    }
  }
}

// The back cover is listed before the front one, so a reader that simply took the first picture
// would fail the rows with both. With a back cover alone, that one is returned.
TEST(TagsCover, PicksTheFrontCoverElseTheFirstPicture) {
  morvel_test::TempDir dir;
  // The number is the picture type shared by ID3v2 and FLAC: 4 is a back cover, 3 a front cover.
  const Picture back{4, "back-cover-bytes"};
  const Picture front{3, "front-cover-bytes"};
  struct CoverCase {
    const char* format;
    std::vector<Picture> pictures;
    // No value means that the file has no picture and front_cover() must return none.
    std::optional<std::string> want;
  };
  const std::vector<CoverCase> covers{
      {"mp3", {back, front}, "front-cover-bytes"}, {"mp3", {back}, "back-cover-bytes"},
      {"flac", {back, front}, "front-cover-bytes"}, {"flac", {back}, "back-cover-bytes"},
      {"aiff", {back, front}, "front-cover-bytes"}, {"wav", {front}, "front-cover-bytes"},
      {"m4a", {back, front}, "back-cover-bytes"},  // MP4 pictures have no type: the first counts
      {"mp3", {}, std::nullopt},                   {"m4a", {}, std::nullopt},
  };
  // Numbers the files c0.mp3, c1.mp3, c2.flac and so on, since several rows share a format and
  // would otherwise share a name.
  int n = 0;
  for (const auto& c : covers) {
    AudioSpec spec{c.format, "c" + std::to_string(n++) + "." + c.format, 0.5, {{"title", "T"}}, 4, false, {}, {},
                   c.pictures};
    const auto path = morvel_test::make_audio(dir.path(), spec);
    SCOPED_TRACE(path.filename().string());
    const auto got = tags::front_cover(path);
    if (!c.want) {
      EXPECT_EQ(got, std::nullopt);
    } else {
      ASSERT_TRUE(got.has_value());
      // Compares the picture's raw bytes, so extra or missing bytes at either end would be
      // noticed.
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.want);
    }
  }
}

// A mix is split off only when the last bracket closes the title and holds a mix word: "Song
// (feat. Someone) (Radio Edit)" splits, "Song (Club Mix) (feat. X)" does not. "Remixed" is no mix
// word, an unpaired bracket splits nothing, and "(Dub)" leaves an empty title.
TEST(TagsText, MixRule) {
  struct MixCase {
    const char* title;
    // The pair is the remaining title and the mix, both trimmed; no value means that the title
    // stays whole.
    std::optional<std::pair<std::string, std::string>> want;
  };
  const std::vector<MixCase> mixes{
      {"Song (Extended Mix)", std::pair{"Song", "Extended Mix"}},
      {"Song (feat. Someone) (Radio Edit)", std::pair{"Song (feat. Someone)", "Radio Edit"}},
      {"Song (feat. Someone)", std::nullopt},
      {"Song (Remixed)", std::nullopt},
      {"Song (VIP)", std::pair{"Song", "VIP"}},
      {"(Dub)", std::pair{"", "Dub"}},
      {"Song (Club Mix) (feat. X)", std::nullopt},
      {"Song ( dub version )  ", std::pair{"Song", "dub version"}},
      {"Song (Mix", std::nullopt},
      {"Song)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& m : mixes) {
    EXPECT_EQ(tags::split_mix(m.title), m.want) << m.title;
  }
}

// A number of one or two digits at the front becomes the track if a name follows it: "01" gives 1
// and "00" gives 0, but "123 Title" and a bare "7" stay titles. Only the last extension goes, so
// "a.b.mp3" leaves "a.b".
TEST(TagsText, FileNameGuess) {
  struct NameCase {
    const char* path;
    std::optional<std::string> artist;
    // Not optional, unlike the others: a title is expected even for an empty path, where it is set
    // but empty. An unset title would not compare equal to "".
    std::string title;
    std::optional<std::uint32_t> track;
  };
  const std::vector<NameCase> names{
      {"/m/01 - Artist - Title.mp3", "Artist", "Title", 1},
      {"/m/Artist_-_Title.mp3", "Artist", "Title", std::nullopt},
      {"/m/123 Title.mp3", std::nullopt, "123 Title", std::nullopt},
      {"/m/00 Intro.flac", std::nullopt, "Intro", 0},
      {"/m/7.mp3", std::nullopt, "7", std::nullopt},
      {"/m/05_my_song.wav", std::nullopt, "my song", 5},
      {"/m/12) - Name.aiff", std::nullopt, "Name", 12},
      {"/m/ - Title.mp3", std::nullopt, "- Title", std::nullopt},
      {"/m/a.b.mp3", std::nullopt, "a.b", std::nullopt},
      {"", std::nullopt, "", std::nullopt},
  };
  for (const auto& n : names) {
    const FileTags got = tags::from_file_name(n.path);
    EXPECT_EQ(got.artist, n.artist) << n.path;
    EXPECT_EQ(got.title, n.title) << n.path;
    EXPECT_EQ(got.track_no, n.track) << n.path;
    // With the three guessed fields cleared the record must equal a default one, which proves that
    // nothing else was filled in from the name.
    FileTags only = got;
    only.artist.reset();
    only.title.reset();
    only.track_no.reset();
    EXPECT_EQ(only, FileTags{}) << n.path;
  }
}

// A missing value passes through as missing, so callers can clean a tag without testing for it
// first. Text made up of blanks becomes missing as well.
TEST(TagsText, CleanTrimsAndDropsBlanks) {
  EXPECT_EQ(tags::clean(std::nullopt), std::nullopt);
  // The no-break space (U+00A0) counts as blank although it takes two bytes in UTF-8.
  EXPECT_EQ(tags::clean(" \t\u00a0 "), std::nullopt);
  EXPECT_EQ(tags::clean("  a b  "), "a b");
}

}  // namespace tags_test
