// The collection document: a hand-written golden document byte for byte, its structure checked by
// xmllint, attribute escaping, file locations, and what a hostile library can't break.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "morvel_core/config.hpp"
#include "morvel_core/db.hpp"
#include "morvel_core/rekordbox.hpp"
#include "morvel_core/taxonomy.hpp"
#include "support/temp_dir.hpp"
#include "support/track_rows.hpp"
#include "support/xmllint.hpp"

namespace rekordbox_document_test {

namespace rb = morvel_core::rekordbox;
namespace db = morvel_core::db;
using morvel_test::TempDir;

// The starter configuration with each (setting, new setting) replaced.
morvel_core::config::Config config_with(const std::vector<std::pair<std::string, std::string>>& edits = {}) {
  // The edits are made on the text before it is parsed, so the tests go through the same parser as
  // a real configuration file.
  std::string text = morvel_core::config::starter_config(std::nullopt, "/m/Library", {});
  for (const auto& [from, to] : edits) {
    const auto at = text.find(from);
    // A setting that isn't found throws; otherwise a reworded starter configuration would let a
    // test run silently with the unedited settings.
    if (at == std::string::npos) throw std::runtime_error("no " + from + " in the starter config");
    // Only the first occurrence is replaced, and a later edit searches the text as earlier edits
    // left it.
    text.replace(at, from.size(), to);
  }
  return morvel_core::config::Config::parse(text, "/cfg/config.toml", "/home/dj");
}

// The additions are TOML text. Tests that pass none still find genres such as DNB, so the text
// extends a built-in set and does not stand for the whole taxonomy.
std::shared_ptr<const morvel_core::taxonomy::Taxonomy> taxonomy_with(const std::string& additions = "") {
  return morvel_core::taxonomy::Taxonomy::build(additions, "/cfg/taxonomy.toml");
}

// A library track with the given columns set (SQL assignments, values bound in order).
template <typename... V>
void add(db::Connection& c, const std::string& id, const std::string& path, const std::string& sets = "",
         const V&... values) {
  morvel_test::insert(c, morvel_test::track(id, path));
  if (sets.empty()) return;
  // ?1 is the id, so the assignments in sets must number their values from ?2. Repeating ?2 puts
  // one value into several columns.
  c.prepare("UPDATE tracks SET " + sets + " WHERE id = ?1").bind_all(id, values...).run();
}

// Five library tracks in two dated batches, a batch that isn't a date and no batch; a style, an
// energy without a genre, an unknown code, an "era" label, a liked track, an own label whose name
// holds markup; an Inbox track and a missing one that stay out.
db::Connection golden_library() {
  auto c = morvel_test::memory_db();
  // 1499 ms here and 1500 ms on the next track lie on either side of the half second, where
  // rounding to whole seconds changes its result.
  add(c, "b", "/m/Library/20261019/a b.flac", "batch = '20261019', genre_code = 'DNB', energy = 3, rating = 1, "
      "duration_ms = 1499");
  add(c, "a", "/m/Library/20261019/b.mp3",
      "batch = '20261019', title = 'A & B', mix = 'Club Mix', artist = 'Ann', label = ?2, year = 2019, track_no = 0, "
      "duration_ms = 1500, genre_code = 'DNB.LIQ', energy = 4, rating = 5, liked = 1, labels = '1990s vocal dub', "
      "tags_written_at = 200",
      std::string("Deep \"Waters\""));
  // The path literal is split after \x87 because the following a is a hex digit and would become
  // part of the escape.
  add(c, "c", "/m/Library/20261018/\xC3\x87" "a va.mp3",
      "batch = '20261018', title = ?2, genre_code = 'DNBX', energy = 2, year = 0", std::string("Line\nTab\tEnd"));
  // Eight digits that look like a date, but February has no 31st day.
  add(c, "e", "/m/Library/20260231/e.mp3", "batch = '20260231', title = 'Bad Date'");
  add(c, "d", "/m/Library/loose.mp3",
      "title = 'Loose', energy = 4, original_album = 'Old Album', labels = '1990s', tags_written_at = 100");
  morvel_test::insert(c, morvel_test::track("i", "/m/Inbox/x.mp3", "inbox"));
  add(c, "m", "/m/Library/20261019/gone.mp3", "state = 'missing', tags_written_at = 300, liked = 1");
  return c;
}

const std::string k_dub = "[[label]]\ntag = \"dub\"\nname = \"Dub & <Versions>\"\n";

TEST(RekordboxDocument, GoldenDocumentByteForByte) {
  auto c = golden_library();
  const auto tax = taxonomy_with(k_dub);
  const auto config = config_with();
  // No reload mark is stored yet, so every library track with written tags counts: a (200) and d
  // (100). Track m has the newest time, 300, but is missing and stays out, which gives the 2
  // expected below.
  const auto needs = rb::tags_changed_since(c, rb::reloaded_at(c));
  ASSERT_EQ(needs.size(), 2u);

  const rb::Export e = rb::build(c, *tax, config, rb::k_version, needs);
  const std::string golden = morvel_test::read_file(MORVEL_SOURCE_DIR "/core/tests/data/rekordbox_golden.xml");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(e.xml, golden);
  EXPECT_EQ(e.tracks, 5u);
  // 26 playlists exist even for an empty library. The Dub label adds 1 and the batches 4, which
  // leaves 4 for the genres in use: 26 + 1 + 4 + 4 = 35.
  EXPECT_EQ(e.playlists, 35u);

  TempDir dir;
  const auto file = dir.write("rekordbox.xml", e.xml);
  morvel_test::expect_collection_structure(
      file, {{1, "/m/Library/20261019/a b.flac"}, {3, "/m/Library/20261018/\xC3\x87" "a va.mp3"}});
  // Equal input, equal bytes.
  EXPECT_EQ(rb::build(c, *tax, config, rb::k_version, needs).xml, e.xml);
}

TEST(RekordboxDocument, SettingsChangeColoursAndBatches) {
  auto c = golden_library();
  const auto tax = taxonomy_with();
  const auto plain = config_with({{"colour_by_energy = true", "colour_by_energy = false"},
                                  {"playlist_per_batch = true", "playlist_per_batch = false"}});
  const rb::Export e = rb::build(c, *tax, plain, "0.1.1", {});
  EXPECT_EQ(e.xml.find("Colour="), std::string::npos);
  EXPECT_EQ(e.xml.find("Name=\"Batches\""), std::string::npos);
  // The search includes Name= because the bare digits still occur in the file locations of the
  // tracks in that folder.
  EXPECT_EQ(e.xml.find("Name=\"20261019\""), std::string::npos);
  // Without the Dub label and the four batch playlists.
  EXPECT_EQ(e.playlists, 35u - 1 - 4);

  const auto no_genre_field = config_with({{"write_genre_field = true", "write_genre_field = false"}});
  // The needle ends in an equals sign and a quote, so the folder called "Genres" can't match it.
  EXPECT_EQ(rb::build(c, *tax, no_genre_field, "0.1.1", {}).xml.find("Genre=\""), std::string::npos);
}

TEST(RekordboxDocument, EmptyLibraryStillHasTheWholeTree) {
  auto c = morvel_test::memory_db();
  const auto tax = taxonomy_with();
  const rb::Export e = rb::build(c, *tax, config_with(), "0.1.1", {});
  EXPECT_EQ(e.tracks, 0u);
  // Energy 5 + labels 8 + Decade 11 + Liked + Needs Reload Tag; Batches and Genres are empty folders.
  EXPECT_EQ(e.playlists, 5u + 8 + 11 + 2);
  TempDir dir;
  const auto file = dir.write("rekordbox.xml", e.xml);
  morvel_test::expect_collection_structure(file);
  // Position counts here: NODE[1] is the first child, so this pins Batches as the first folder of
  // the tree as well as its presence.
  EXPECT_EQ(morvel_test::xpath(file, "string(//NODE[@Name = 'Tavernel']/NODE[1]/@Name)"), "Batches");
  EXPECT_EQ(morvel_test::xpath(file, "string(//NODE[@Name = 'Genres']/@Count)"), "0");
  // Type 1 marks a playlist and Type 0 a folder, so this counts the playlists directly inside
  // Energy.
  EXPECT_EQ(morvel_test::xpath(file, "count(//NODE[@Name = 'Energy']/NODE[@Type = '1'])"), "5");
}

TEST(RekordboxDocument, GenrePlaylistsMatchCodesExactly) {
  auto c = morvel_test::memory_db();
  // Four near misses around the code DNB: a real style of it, a longer code with no dot after DNB,
  // the same letters in lower case, and no code at all. Only the first belongs to the genre.
  add(c, "liq", "/m/1.mp3", "genre_code = 'DNB.LIQ', energy = 3");
  add(c, "dnbx", "/m/2.mp3", "genre_code = 'DNBX', energy = 3");
  add(c, "lower", "/m/3.mp3", "genre_code = 'dnb', energy = 3");
  add(c, "no_genre", "/m/4.mp3", "energy = 4");
  const auto tax = taxonomy_with();
  const rb::Export e = rb::build(c, *tax, config_with(), "0.1.1", {});
  TempDir dir;
  const auto file = dir.write("rekordbox.xml", e.xml);
  morvel_test::expect_collection_structure(file);
  // TrackIDs by path: liq 1, dnbx 2, lower 3, no_genre 4.
  const auto keys = [&](const std::string& name) {
    // Joins the number of entries and the first entry's TrackID, so "1:1" means exactly one track
    // and that it is liq. A playlist that also took in DNBX would give "2:1".
    return morvel_test::xpath(file, "count(//NODE[@Name = '" + name + "']/TRACK)") + ":" +
           morvel_test::xpath(file, "string(//NODE[@Name = '" + name + "']/TRACK[1]/@Key)");
  };
  EXPECT_EQ(keys("DNB all"), "1:1");
  EXPECT_EQ(keys("DNB.LIQ Liquid"), "1:1");
  // Three tracks have energy 3, but only liq is also within DNB.
  EXPECT_EQ(keys("DNB E3 Workhorse"), "1:1");
  // The style is in no track's genre code, so its playlist is left out instead of being written
  // empty.
  EXPECT_EQ(morvel_test::xpath(file, "count(//NODE[@Name = 'DNB.ROL Rollers'])"), "0");
  // Every track with a genre code and energy 3 is in "3 Workhorse", known code or not.
  EXPECT_EQ(morvel_test::xpath(file, "count(//NODE[@Name = '3 Workhorse']/TRACK)"), "3");
  // Energy without a genre: no Energy playlist, no colour.
  EXPECT_EQ(morvel_test::xpath(file, "count(//NODE[@Name = '4 Lift']/TRACK)"), "0");
  EXPECT_EQ(morvel_test::xpath(file, "count(//COLLECTION/TRACK[@TrackID = 4]/@Colour)"), "0");
}

TEST(RekordboxDocument, ABuildStopsWhenAskedTo) {
  auto c = morvel_test::memory_db();
  // The library has to be large enough for build to ask at least twice; with a few tracks it might
  // finish before the second question.
  for (int i = 0; i < 1100; ++i) add(c, "t" + std::to_string(i), "/m/" + std::to_string(i) + ".mp3");
  const auto tax = taxonomy_with();
  int asked = 0;
  // The first answer is false and the second true. The count staying at 2 shows that build stops
  // at the first true and doesn't ask again.
  EXPECT_THROW(rb::build(c, *tax, config_with(), "0.1.1", {}, [&] { return ++asked == 2; }), rb::Stopped);
  EXPECT_EQ(asked, 2);
  // The same connection is used again, so a stopped build must leave it fit for a complete one.
  EXPECT_EQ(rb::build(c, *tax, config_with(), "0.1.1", {}, [] { return false; }).tracks, 1100u);
}

TEST(RekordboxDocument, EscapesEveryCharacterXmlCantCarry) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The row with an explicit length of 6 keeps its NUL byte, which a plain literal would end at.
  // NUL, 0x01 and 0x1F are dropped, but 0x7F stays because XML 1.0 allows it. A newline becomes a
  // character reference, since a parser would turn a raw one in an attribute into a space, while
  // tab and carriage return become spaces outright. For bad UTF-8 the surrogate gives three
  // replacement characters, one for each byte.
  const std::vector<Case> cases = {
      {"A & B", "A &amp; B"},
      {"\"q\" 'a' <t> ]]>", "&quot;q&quot; &apos;a&apos; &lt;t&gt; ]]&gt;"},
      {"a\nb\tc\rd", "a&#10;b c d"},
      {std::string("x\0y\x01\x1F\x7F", 6), "xy\x7F"},
      {"\xC3\x87" "a \xE2\x82\xAC \xF0\x9F\x8E\xB5", "\xC3\x87" "a \xE2\x82\xAC \xF0\x9F\x8E\xB5"},
      {"\xEF\xBF\xBE|\xEF\xBF\xBF|\xEF\xBF\xBD", "||\xEF\xBF\xBD"},              // U+FFFE, U+FFFF go
      {"\xFF", "\xEF\xBF\xBD"},                                                   // not UTF-8
      {"a\xC3", "a\xEF\xBF\xBD"},                                                 // cut short
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                   // a surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                   // overlong "/"
      {"\xC2\x85 \xC2\x9F", "\xC2\x85 \xC2\x9F"},                                 // C1 controls are allowed
  };
  for (const auto& c : cases) EXPECT_EQ(rb::esc(c.in), c.out) << c.in;
}

TEST(RekordboxDocument, LocationsEncodeEveryByteButTheSafeOnes) {
  struct Case {
    std::string path;
    std::string url;
  };
  // Encoding goes byte by byte with upper-case hex: \xC3\x87 becomes %C3%87. Nothing is
  // normalised, so the decomposed and the composed accent keep their different bytes and the
  // location still names the file as stored. The slash stays, as it separates folders.
  const std::vector<Case> cases = {
      {"/Users/x/Music/\xC3\x87" "a va.mp3", "file://localhost/Users/x/Music/%C3%87a%20va.mp3"},
      {"/m/100% #1?.mp3", "file://localhost/m/100%25%20%231%3F.mp3"},
      {"/m/A-Z_a.z~0-9/&+;=", "file://localhost/m/A-Z_a.z~0-9/%26%2B%3B%3D"},
      {"/m/e\xCC\x81t\xC3\xA9.mp3", "file://localhost/m/e%CC%81t%C3%A9.mp3"},  // decomposed and composed
      {"/m/\xFF\x80.mp3", "file://localhost/m/%FF%80.mp3"},                    // bytes outside UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(rb::location(c.path), c.url) << c.path;
}

TEST(RekordboxDocument, HostileTagsAndPathsStillMakeAReadableDocument) {
  auto c = morvel_test::memory_db();
  // One mebibyte of text, with markup added behind it below, so escaping is also checked at the
  // far end of a very long value.
  const std::string huge(1 << 20, 'x');
  const std::vector<std::string> texts = {
      std::string("ctl\x01\x02\x1b[0m\0end", 12), "\xEF\xBF\xBE\xEF\xBF\xBF", "bad \xFF\xFE utf8 \xC3",
      "quote \" apos ' amp & lt < gt >", "]]> <![CDATA[ x ]]>", huge + "&<"};
  const std::vector<std::string> paths = {"/m/with space/a.mp3", "/m/100%/b.mp3", "/m/#x/?.mp3",
                                          "/m/e\xCC\x81/c.mp3", "/m/\xFF\xFE/d.mp3", "/m/q\"<>&'/e.mp3"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The same text goes into every free text column, including batch, genre_code and labels,
    // whose values can also decide how playlists are named or grouped.
    add(c, "t" + std::to_string(i), paths[i],
        "title = ?2, artist = ?2, mix = ?2, label = ?2, batch = ?2, original_album = ?2, genre_code = ?2, "
        "labels = ?2, energy = 3",
        texts[i]);
  }
  // The names are escaped twice, once for C++ and once for TOML: \\\" in the source reaches the
  // TOML parser as \" and ends up as a plain quote in the name.
  const auto tax = taxonomy_with(
      "[[family]]\nnumber = 90\nname = \"A&B <\\\"fam\\\">\"\n"
      "[[genre]]\ncode = \"XAB\"\nname = \"]]> & <g>\"\nfamily = \"A&B <\\\"fam\\\">\"\n"
      "styles = [{ code = \"XQ\", name = \"'s' & \\\"t\\\"\" }]\n");
  add(c, "styled", "/m/s.mp3", "genre_code = 'XAB.XQ', energy = 2");
  const auto config = config_with();
  // The version is hostile too: its control byte is dropped and < is escaped, so it reads back as
  // "0.1.1<" at the end.
  const rb::Export e = rb::build(c, *tax, config, "0.1.1\x01<", {});
  TempDir dir;
  const auto file = dir.write("rekordbox.xml", e.xml);
  ASSERT_EQ(e.tracks, texts.size() + 1);
  morvel_test::expect_collection_structure(file);
  // Every stored path comes back from some Location.
  std::set<std::string> decoded;
  // Reading ids 1 to e.tracks relies on TrackIDs being numbered from 1 without gaps.
  for (std::uint32_t id = 1; id <= e.tracks; ++id) {
    const std::string url = morvel_test::xpath(
        file, "string(/DJ_PLAYLISTS/COLLECTION/TRACK[@TrackID = " + std::to_string(id) + "]/@Location)");
    decoded.insert(morvel_test::percent_decode(url.substr(std::string_view("file://localhost").size())));
  }
  std::set<std::string> stored(paths.begin(), paths.end());
  stored.insert("/m/s.mp3");
  // Compared as sets because the order of the ids isn't the point here. The path with bytes
  // outside UTF-8 must come back unchanged as well, which percent-encoding makes possible.
  EXPECT_EQ(decoded, stored);
  EXPECT_EQ(morvel_test::xpath(file, "string(//NODE[starts-with(@Name, 'XAB.XQ ')]/@Name)"), "XAB.XQ 's' & \"t\"");
  // Playlists inside the genre's folder can begin with "XAB " too, so Type 0 narrows the match to
  // the folder. The space keeps out names that begin with "XAB.XQ".
  EXPECT_EQ(morvel_test::xpath(file, "string(//NODE[@Type = '0'][starts-with(@Name, 'XAB ')]/@Name)"), "XAB ]]> & <g>");
  EXPECT_EQ(morvel_test::xpath(file, "string(/DJ_PLAYLISTS/PRODUCT/@Version)"), "0.1.1<");
}

}  // namespace rekordbox_document_test
