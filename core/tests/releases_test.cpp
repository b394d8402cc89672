// Release summaries, track groups, natural order, folding and the JSON documents: no database.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "morvel_core/releases.hpp"
#include "morvel_core/text.hpp"

namespace rel = morvel_core::releases;
namespace db = morvel_core::db;

namespace releases_test {

// Feeds hand-built values to the release functions and compares the results with tables of cases
// or with a second way of computing the same thing. For summaries, short RowSpec entries go
// through summary, which turns them into rows and calls summarize. For grouping, track builds the
// input of group_tracks and shape cuts its output down to names and ids that a table can hold.
// Folding is also held against to_lower on random strings, and the directly written JSON against
// the dump of the ordered_json document. The tests keep no state between them, so they can run in
// any order.
constexpr std::nullopt_t none = std::nullopt;
using OptText = std::optional<std::string>;

// Orderings are compared as words so that a failed expectation prints "less" or "greater" instead
// of the bytes of a std::weak_ordering.
const char* name_of(std::weak_ordering o) {
  return o < 0 ? "less" : o > 0 ? "greater" : "equivalent";
}

TEST(NaturalCmp, OrdersDigitRunsByValueAndLettersWithoutCase) {
  struct Case {
    std::string a, b;
    std::weak_ordering want;
  };
  const std::vector<Case> cases = {
      {"Track 2", "track 10", std::weak_ordering::less},
      {"a01", "a1", std::weak_ordering::equivalent},
      {"007", "7", std::weak_ordering::equivalent},
      {"x007b", "x7a", std::weak_ordering::greater},  // equal runs go on to what follows
      {"abc", "abcd", std::weak_ordering::less},
      {"9", "a", std::weak_ordering::less},  // digits before letters
      {"Z", "a", std::weak_ordering::greater},
      {"ABC", "abc", std::weak_ordering::equivalent},
      {"", "", std::weak_ordering::equivalent},
      {"", "0", std::weak_ordering::less},
      {"0", "00", std::weak_ordering::equivalent},
      {"99", "123456789012345678901234567890", std::weak_ordering::less},  // no overflow
      {"123456789012345678901234567891", "123456789012345678901234567890", std::weak_ordering::greater},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", std::weak_ordering::equivalent},  // Été / éTÉ
      {"e", "\xC3\xA9", std::weak_ordering::less},  // accents are not folded here
      // İ lower-cases to i + combining dot: longer than i, which it begins.
      {"\xC4\xB0", "i", std::weak_ordering::greater},
      {"\xC4\xB0", "i\xCC\x87", std::weak_ordering::greater},  // character by character, not as one stream
      {"\xFF", "a", std::weak_ordering::greater},  // ill-formed bytes read as U+FFFD
      {"CD 1", "CD1", std::weak_ordering::less},  // a space is no digit
  };
  // Every pair is tried both ways round, so a comparison that treats its two sides differently
  // fails even if the listed direction is right.
  for (const auto& c : cases) {
    EXPECT_EQ(name_of(rel::natural_cmp(c.a, c.b)), name_of(c.want)) << c.a << " vs " << c.b;
    // 0 <=> want reverses an ordering: less becomes greater, greater becomes less, and equivalent
    // stays. "Track 2" against "track 10" wants less, so the swapped call must give greater.
    EXPECT_EQ(name_of(rel::natural_cmp(c.b, c.a)), name_of(0 <=> c.want)) << c.b << " vs " << c.a;
  }
}

TEST(NaturalCmp, SortsALongListConsistently) {
  std::vector<std::string> names = {"track 10", "Track 9", "track 1", "Track 01b", "track 1a", "B", "a", "10", "9"};
  // std::sort needs a strict weak ordering, hence < 0: equivalent names must compare false both
  // ways. No two names in this list are equivalent, so exactly one result is right although
  // std::sort isn't stable.
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return rel::natural_cmp(a, b) < 0; });
  const std::vector<std::string> want = {"9", "10", "a", "B", "track 1", "track 1a", "Track 01b", "Track 9", "track 10"};
  EXPECT_EQ(names, want);
}

TEST(Fold, LowerCasesAndStripsCommonAccents) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xC3\x87\xC3\xA0 \xC3\x91", "ca n"},  // Çà Ñ
      {"ABC def 123", "abc def 123"},
      {"\xC3\x80\xC3\x81\xC3\x82\xC3\x83\xC3\x84\xC3\x85\xC4\x80", "aaaaaaa"},  // ÀÁÂÃÄÅĀ
      {"\xC3\x88\xC3\x89\xC3\x8A\xC3\x8B\xC4\x92", "eeeee"},                      // ÈÉÊËĒ
      {"\xC3\x8C\xC3\x8D\xC3\x8E\xC3\x8F", "iiii"},                               // ÌÍÎÏ
      {"\xC3\x92\xC3\x93\xC3\x94\xC3\x95\xC3\x96\xC3\x98", "oooooo"},             // ÒÓÔÕÖØ
      {"\xC3\x99\xC3\x9A\xC3\x9B\xC3\x9C", "uuuu"},                               // ÙÚÛÜ
      {"\xC3\x9D\xC5\xB8", "yy"},                                                 // ÝŸ
      {"\xC5\x9E\xC5\xA0\xC8\x98\xC5\xA2\xC8\x9A", "ssstt"},                      // ŞŠȘŢȚ
      {"\xC3\x9F \xC5\x92", "\xC3\x9F \xC5\x93"},  // ß stays, Œ only lower-cases
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // ΣΑΣ: full lower-casing, final sigma
      {"a\xFF", "a\xEF\xBF\xBD"},  // ill-formed bytes become U+FFFD
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(rel::fold(in), want) << in;
}

// fold lower-cases character by character; ICU's full lower-casing of the whole text is the
// reference, before the accents are stripped.
TEST(Fold, AgreesWithFullLowerCasing) {
  // Chosen for characters whose lower-casing is awkward: a sigma depends on its neighbours, one
  // capital grows into two characters, and one takes four bytes. The last two entries are
  // ill-formed on their own, and since no entry starts with a continuation byte, nothing appended
  // after them can complete them.
  const std::vector<std::string> alphabet = {"A", "z", " ", "1", "\xC3\x84", "\xC3\x9F", "\xC4\xB0", "\xCE\xA3",
                                             "\xCE\x91", "\xD0\x96", "\xE1\xBA\x9E", "\xE2\x84\xAA", "\xC7\x85",
                                             "\xF0\x90\x90\x80", "\xC5\xA0", "\xC8\x9A", "\xFF", "\xE2\x80"};
  // Builds the expected value from text that is already lower-cased. Folding one character at a
  // time gives fold no neighbours to look at, so a final sigma chosen by to_lower has to survive
  // as it is; only the accent table can still change anything.
  const auto strip = [](const std::string& lower) {
    std::string out;
    for (const char32_t c : morvel_core::text::to_u32(lower)) {
      std::string ch;
      morvel_core::text::append_utf8(ch, c);
      out += rel::fold(ch);  // single characters map through the table alone
    }
    return out;
  };
  // The fixed seed repeats the same strings on every run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    // Both bounds are inclusive: strings have 0 to 12 entries, the empty one among them, and the
    // index below has to stop at size() - 1.
    const int n = std::uniform_int_distribution<int>(0, 12)(rng);
    for (int k = 0; k < n; ++k) s += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
    EXPECT_EQ(rel::fold(s), strip(morvel_core::text::to_lower(s))) << s;
  }
}

// A release row with the tags that summaries look at.
struct RowSpec {
  // Designated initialisers must follow the declaration order, so moving a field can stop the
  // cases below from compiling. Each field has a default, which lets a case name only the tags it
  // is about.
  OptText artist{};
  OptText album_artist{};
  OptText album{};
  std::optional<int> year{};
  std::string format = "mp3";
  std::optional<std::int64_t> duration_ms{};
  std::int64_t mtime = 0;
  bool unreadable = false;
};

// Puts all rows in folder "In" under the given key, as summarize expects the rows of one release.
rel::Release summary(std::string_view key, const std::vector<RowSpec>& specs) {
  std::vector<rel::Row> rows;
  for (const auto& s : specs) {
    rel::Row r;
    r.folder = "In";
    r.release_dir = key;
    r.artist = s.artist;
    r.album_artist = s.album_artist;
    r.original_album = s.album;
    r.year = s.year;
    r.format = s.format;
    r.duration_ms = s.duration_ms;
    r.mtime = s.mtime;
    r.unreadable = s.unreadable;
    rows.push_back(r);
  }
  // The references point into rows, so they are taken only after the last push_back: a later one
  // could reallocate the vector and leave them dangling.
  const std::vector<std::reference_wrapper<const rel::Row>> refs(rows.begin(), rows.end());
  return rel::summarize("In", key, refs);
}

// An album or artist wins when at least half the rows carry it and no row carries another. Two of
// four rows with "Album" are enough, one of three is not, and "A" against "B" loses although each
// has half. Artists have one more step: three different ones give "Various Artists", while two
// fall back to the folder name. Years need no agreement, as the largest one wins: 2019 and 2021
// give 2021.
TEST(Summarize, TagsAgreedByHalfTheRowsWinOverTheFolderName) {
  struct Case {
    std::string what;
    std::string key;
    std::vector<RowSpec> rows;
    OptText artist;
    std::string title;
    std::optional<int> year;
  };
  // The name supplies an artist, a title, a year and a tag, all different from the values in the
  // rows, so each result shows which source it came from.
  const std::string key = "Folder Artist - Folder Title (2018) [WEB]";
  const std::vector<Case> cases = {
      {"2 of 4 carry the album", key, {{.album = "Album"}, {.album = "Album"}, {}, {}}, "Folder Artist", "Album", 2018},
      {"1 of 3 carries the album", key, {{.album = "Album"}, {}, {}}, "Folder Artist", "Folder Title", 2018},
      {"albums differ", key, {{.album = "A"}, {.album = "B"}}, "Folder Artist", "Folder Title", 2018},
      {"albums differ in case only", key, {{.album = "A"}, {.album = "a"}}, "Folder Artist", "Folder Title", 2018},
      {"three artists", key, {{.artist = "X"}, {.artist = "Y"}, {.artist = "Z"}}, "Various Artists", "Folder Title",
       2018},
      {"two artists", key, {{.artist = "X"}, {.artist = "Y"}}, "Folder Artist", "Folder Title", 2018},
      {"two artists, no artist in the name", "Only Title", {{.artist = "X"}, {.artist = "Y"}}, none, "Only Title",
       none},
      {"agreed artist", key, {{.artist = "X"}, {.artist = "X"}, {}}, "X", "Folder Title", 2018},
      {"album artist before artist", key, {{.artist = "X", .album_artist = "AA"}, {.artist = "X", .album_artist = "AA"}},
       "AA", "Folder Title", 2018},
      {"album artist VA", key, {{.artist = "X", .album_artist = "VA"}, {.artist = "Y", .album_artist = "VA"}},
       "Various Artists", "Folder Title", 2018},
      {"agreed artist v/a", key, {{.artist = "v/a"}}, "Various Artists", "Folder Title", 2018},
      {"largest year tag wins over the name", key, {{.year = 2019}, {.year = 2021}, {}}, "Folder Artist",
       "Folder Title", 2021},
      {"no rows agree and the name says nothing", "[FLAC]", {{.artist = "X"}, {.artist = "Y"}}, none, "[FLAC]", none},
  };
  for (const auto& c : cases) {
    const auto r = summary(c.key, c.rows);
    EXPECT_EQ(r.artist, c.artist) << c.what;
    EXPECT_EQ(r.title, c.title) << c.what;
    EXPECT_EQ(r.year, c.year) << c.what;
    // Tags are checked for the shared key, which yields "WEB" whatever the rows say. For the two
    // cases with another key the expected value is r.tags itself.
    EXPECT_EQ(r.tags, c.key == key ? std::vector<std::string>{"WEB"} : r.tags) << c.what;
  }
}

TEST(Summarize, LooseFilesHaveNoArtistNoTagsAndTheirOwnTitle) {
  // Both rows agree on artist and album, which would win in a named release; the empty key
  // overrides them. Only the first row has a year, and that is enough.
  const auto r = summary("", {{.artist = "X", .album = "Album", .year = 2020}, {.artist = "X", .album = "Album"}});
  EXPECT_EQ(r.key, "");
  EXPECT_EQ(r.title, "Loose files");
  EXPECT_EQ(r.artist, none);
  EXPECT_TRUE(r.tags.empty());
  EXPECT_EQ(r.year, 2020);  // years still come from the rows
}

TEST(Summarize, CountsFormatsDurationsAndTime) {
  // Formats come out distinct and sorted, with the empty one kept. The durations add up to 1000 +
  // 2500 + 0 = 3500, the row without one adding nothing. The newest mtime, 70, belongs to the
  // unreadable row, which therefore counts for time and format too.
  const auto r = summary("Rel", {{.format = "mp3", .duration_ms = 1000, .mtime = 50},
                                 {.format = "flac", .mtime = 70, .unreadable = true},
                                 {.format = "mp3", .duration_ms = 2500, .mtime = 60},
                                 {.format = "", .duration_ms = 0, .mtime = -1}});
  EXPECT_EQ(r.folder, "In");
  EXPECT_EQ(r.formats, (std::vector<std::string>{"", "flac", "mp3"}));
  EXPECT_EQ(r.track_count, 4U);
  EXPECT_EQ(r.unreadable, 1U);
  EXPECT_EQ(r.duration_ms, 3500);
  EXPECT_EQ(r.added_at, 70);
  EXPECT_EQ(r.matches, none);
  EXPECT_FALSE(r.skipped);

  // With negative times only, a maximum that started from 0 would give 0 instead of -3.
  const auto old = summary("Rel", {{.mtime = -5}, {.mtime = -3}});
  EXPECT_EQ(old.added_at, -3);
  EXPECT_EQ(old.duration_ms, 0);
}

TEST(Summarize, AnyFolderNameIsSummarisedWithoutFailing) {
  std::vector<std::string> keys = {"[", "]", "(", ")", "[[(]])", "- - -", "-", " - ", "\xE2\x80\x94", "\xFF\xFE",
                                   std::string(5000, '['), std::string(5000, '-'), "VA - ", " [2019] (FLAC) "};
  std::mt19937 rng(7);
  // Picked from byte by byte, so the multi-byte characters are torn apart and many names are
  // ill-formed UTF-8. The literal is split before "aZ09VA" because a hex escape takes every hex
  // digit that follows, and the a would become part of it.
  const std::string alphabet = "[]()- _.\xE2\x80\x94\xC3\xA9" "aZ09VA";
  for (int i = 0; i < 2000; ++i) {
    std::string k;
    // At least one byte, because an empty key stands for loose files and not for a folder name.
    const int n = std::uniform_int_distribution<int>(1, 30)(rng);
    for (int j = 0; j < n; ++j) k += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
    keys.push_back(k);
  }
  for (const auto& k : keys) {
    const auto r = summary(k, {{.artist = "X"}});
    // The key must come back byte for byte, ill-formed bytes included, whatever was parsed out of
    // it for the title.
    EXPECT_EQ(r.key, k);
    EXPECT_EQ(r.track_count, 1U);
  }
}

db::Track track(std::string id, OptText rel_dir, std::optional<std::uint32_t> disc = none,
                std::optional<std::uint32_t> no = none) {
  db::Track t;
  // Must come before id is moved from. The file name follows the id, so in cases without numbers
  // the ids themselves decide the order.
  t.file_name = id + ".mp3";
  t.id = std::move(id);
  t.rel_dir = std::move(rel_dir);
  t.disc_no = disc;
  t.track_no = no;
  return t;
}

using Groups = std::vector<std::pair<OptText, std::vector<std::string>>>;

// Keeps the order of groups and of tracks, so comparing two shapes checks the sorting as well as
// the grouping.
Groups shape(const std::vector<rel::TrackGroup>& groups) {
  Groups out;
  for (const auto& g : groups) {
    std::vector<std::string> ids;
    for (const auto& t : g.tracks) {
      ids.push_back(t.id);
      // group_tracks has to rewrite rel_dir, not just name the group: a track from
      // "Extras/CD9/Bonus" must carry "CD9/Bonus" once the shared "Extras" is gone.
      EXPECT_EQ(t.rel_dir, g.name) << "each track's rel_dir is its group name";
    }
    out.emplace_back(g.name, ids);
  }
  return out;
}

// Only leading components common to all tracks are removed. A single loose track shares nothing,
// so "CD1" beside it keeps its name, while tracks that all sit in "CD1" end up in one unnamed
// group. "A//B" has an empty middle component, so with "A/B" it shares just "A", leaving "/B" and
// "B".
TEST(GroupTracks, SubFoldersBelowWhatAllTracksShare) {
  struct Case {
    std::string what;
    std::vector<db::Track> tracks;
    Groups want;
  };
  // Missing numbers sort differently by kind: no disc comes before disc 1, but no track number
  // comes after the numbered tracks. "CD1" and "cd01" are equivalent to natural_cmp, and their
  // tracks are numbered 1, 1, 2, 2, so without a further tie-break on the name the two folders
  // would interleave.
  const std::vector<Case> cases = {
      {"two discs", {track("b1", "CD2", none, 1), track("a1", "CD1", none, 1), track("a2", "CD1", none, 2)},
       {{"CD1", {"a1", "a2"}}, {"CD2", {"b1"}}}},
      {"all in one sub-folder", {track("2", "CD1", none, 2), track("1", "CD1", none, 1)}, {{none, {"1", "2"}}}},
      {"loose tracks first", {track("c", "CD1", none, 1), track("r", none, none, 5)}, {{none, {"r"}}, {"CD1", {"c"}}}},
      {"shared parent removed",
       {track("x", "Extras/CD10", none, 1), track("y", "Extras/CD9", none, 1), track("z", "Extras/CD9/Bonus", none, 1)},
       {{"CD9", {"y"}}, {"CD9/Bonus", {"z"}}, {"CD10", {"x"}}}},
      {"one deep track", {track("d", "A/B/C", none, 1)}, {{none, {"d"}}}},
      {"unnumbered after numbered", {track("n", none, none, none), track("t3", none, none, 3), track("t1", none, none, 1)},
       {{none, {"t1", "t3", "n"}}}},
      {"disc before number, no disc first",
       {track("d2t1", none, 2, 1), track("d1t5", none, 1, 5), track("nodisc", none, none, 9)},
       {{none, {"nodisc", "d1t5", "d2t1"}}}},
      {"file names naturally last",
       {track("Track 10", none), track("track 9", none), track("Track 1", none)},
       {{none, {"Track 1", "track 9", "Track 10"}}}},
      {"names equal only naturally stay apart",
       {track("a", "CD1", none, 1), track("b", "cd01", none, 1), track("c", "CD1", none, 2), track("d", "cd01", none, 2)},
       {{"CD1", {"a", "c"}}, {"cd01", {"b", "d"}}}},
      {"empty components count", {track("e", "A//B", none, 1), track("f", "A/B", none, 1)}, {{"/B", {"e"}}, {"B", {"f"}}}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(shape(rel::group_tracks(c.tracks)), c.want) << c.what;
}

TEST(ReleaseJson, EveryMemberInOrderWithNulls) {
  rel::Release r;
  r.folder = "In";
  r.key = "";
  r.title = "Loose files";
  r.formats = {"mp3"};
  r.track_count = 2;
  r.added_at = 7;
  // Pins the member order and the nulls as literal text. The later comparisons only hold the two
  // writers to each other, so a change made to both would be caught here.
  EXPECT_EQ(nlohmann::ordered_json(r).dump(),
            R"({"folder":"In","key":"","artist":null,"title":"Loose files","year":null,"tags":[],)"
            R"("formats":["mp3"],"track_count":2,"unreadable":0,"duration_ms":0,"added_at":7,"matches":null,)"
            R"("skipped":false})");
  const auto written = [](const rel::Release& release) {
    morvel_core::JsonText out;
    rel::write_json(out, release);
    return out.take();
  };
  EXPECT_EQ(written(r), nlohmann::ordered_json(r).dump());
  r.artist = "A";
  r.year = 2020;
  r.tags = {"WEB"};
  r.matches = 1;
  r.skipped = true;
  // A snapshot: the changes to r further down don't reach j, so the member checks after them still
  // see the values set just above.
  const auto j = nlohmann::ordered_json(r);
  EXPECT_EQ(written(r), j.dump());
  // Quotes, a newline and a non-ASCII letter make both writers escape alike, and the -1 below
  // covers the sign of a number.
  r.title = "Caf\xC3\xA9 \"Live\"\n";
  r.formats = {"flac", "mp3"};
  r.duration_ms = -1;
  r.unreadable = 3;
  EXPECT_EQ(written(r), nlohmann::ordered_json(r).dump());
  EXPECT_EQ(j["artist"], "A");
  EXPECT_EQ(j["year"], 2020);
  EXPECT_EQ(j["matches"], 1);
  EXPECT_EQ(j["skipped"], true);

  // One group has no name and the other no tracks: the first must give a null name, the second an
  // empty array and not null.
  rel::ReleaseDetail d{r, {{none, {track("t", none)}}, {"CD2", {}}}};
  const auto dj = nlohmann::ordered_json(d);
  EXPECT_EQ(dj.begin().key(), "release");
  EXPECT_EQ(dj["groups"][0].begin().key(), "name");
  EXPECT_TRUE(dj["groups"][0]["name"].is_null());
  EXPECT_EQ(dj["groups"][0]["tracks"][0]["id"], "t");
  EXPECT_EQ(dj["groups"][1]["name"], "CD2");
  EXPECT_EQ(dj["groups"][1]["tracks"], nlohmann::ordered_json::array());
}

}  // namespace releases_test
