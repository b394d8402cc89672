// The library endpoints' own rules, without a server: the crate order and the family filter over
// a taxonomy, the split and match of genre references, and the delete folder as the client shows it.

#include <gtest/gtest.h>

#include "api/client_config.hpp"
#include "api/references.hpp"
#include "api/tracks.hpp"

namespace {

namespace db = morvel_core::db;
using morvel_core::taxonomy::Taxonomy;

// The standard families and genres are there without any additions: the filter test below uses
// Chill and Bass and adds nothing.
std::shared_ptr<const Taxonomy> taxonomy(const std::string& additions = "") {
  return Taxonomy::parse(additions, "/cfg/taxonomy.toml");
}

// One [[genre]] table of TOML. The values go between quotes unescaped, so neither may hold a quote
// or a backslash, and `family` has to name a family the taxonomy knows.
std::string own_genre(const std::string& code, const std::string& family) {
  return "[[genre]]\ncode = \"" + code + "\"\nname = \"Own " + code + "\"\nfamily = \"" + family + "\"\n";
}

TEST(ApiTracks, CrateOrderPairsGenresWithTheirFamilysPosition) {
  // Number 90 leaves a gap on purpose of the check below: the position is the family's place in
  // the order, not its number less one, so XED gets 12 and not 89.
  const auto tax = taxonomy("[[family]]\nnumber = 90\nname = \"Edits\"\n" + own_genre("XED", "Edits"));
  const auto pairs = morvel::api::crate_order(*tax);
  // The map is for lookup by code and loses the order of the pairs, so the order is checked on
  // `pairs` itself.
  std::map<std::string, std::uint32_t> by_code(pairs.begin(), pairs.end());
  EXPECT_EQ(by_code.at("AMB"), 0u);   // Chill, number 1
  EXPECT_EQ(by_code.at("DNB"), 8u);   // Bass, number 9
  EXPECT_EQ(by_code.at("XED"), 12u);  // after the twelve standard families
  // One pair for each genre: none is left out, and none is merged with another of the same family.
  EXPECT_EQ(pairs.size(), tax->genres().size());
  EXPECT_EQ(pairs.front().first, tax->genres().front().code);  // genre order kept
}

// The filter turns a family into a list of genre codes. With Bass and "DNB.LIQ,AMB, DNB,DNB",
// DNB.LIQ stays whole because its base DNB is in Bass, AMB goes because it is in Chill, " DNB" is
// trimmed, and the repeated DNB is dropped, which leaves DNB.LIQ and DNB.
TEST(ApiTracks, FamilyFilter) {
  const auto tax = taxonomy();
  const auto filtered = [&](std::optional<std::string> family, std::optional<std::string> scale,
                            std::optional<std::string> genre) {
    db::TrackQuery q;
    q.family = std::move(family);
    q.scale = std::move(scale);
    q.genre = std::move(genre);
    morvel::api::apply_family_filter(q, *tax);
    // Both fields are used up in each case tried here, also when they name no family, so what
    // remains for the query is the genre or the list of codes.
    EXPECT_FALSE(q.family || q.scale);
    return std::pair(q.genre, q.genre_codes);
  };
  using Codes = std::optional<std::vector<std::string>>;
  // No family: the genre stays as given.
  EXPECT_EQ(filtered(std::nullopt, std::nullopt, "DNB"), std::pair(std::optional<std::string>("DNB"), Codes()));
  // Blank family and scale count as not given: the list stays unset, which sets no condition.
  EXPECT_EQ(filtered("", "", std::nullopt), std::pair(std::optional<std::string>(), Codes()));
  // The family's genres, in taxonomy order.
  EXPECT_EQ(filtered("Chill", std::nullopt, std::nullopt).second, Codes({"AMB", "DWN", "ELC"}));
  // The scale alone does the work of the family; the next case shows that it yields when a family
  // is given too.
  EXPECT_EQ(filtered(std::nullopt, "Chill", std::nullopt).second, Codes({"AMB", "DWN", "ELC"}));
  EXPECT_EQ(filtered("Chill", "Bass", std::nullopt).second, Codes({"AMB", "DWN", "ELC"}));  // scale ignored
  // Narrowed by the genre list: parts as written, kept by their base code.
  EXPECT_EQ(filtered("Bass", std::nullopt, "DNB.LIQ,AMB, DNB,DNB").second, Codes({"DNB.LIQ", "DNB"}));
  // A list that is set but empty differs from an unset one: it lets no genre through, so a family
  // and a genre that don't meet find nothing rather than everything.
  EXPECT_EQ(filtered("Bass", std::nullopt, "AMB").second, Codes(std::vector<std::string>{}));
  EXPECT_EQ(filtered("chill", std::nullopt, std::nullopt).second, Codes(std::vector<std::string>{}));  // exact name
  EXPECT_EQ(filtered("Nope", std::nullopt, std::nullopt).second, Codes(std::vector<std::string>{}));
}

TEST(ApiReferences, SplitAndMatch) {
  using morvel::api::split_reference;
  // The artist ends at the first hyphen or en dash (E2 80 93) with spaces around it, so "A - B -
  // C" gives "A" and "B - C"; an em dash (E2 80 94) doesn't split. Only the last bracketed number
  // goes: "(Extended Mix) (1999)" keeps "(Extended Mix)".
  const struct {
    std::string text, artist, title;
  } splits[] = {
      {"Goldie \xE2\x80\x93 Inner City Life (3)", "Goldie", "Inner City Life"},
      {"A \xE2\x80\x93 Song (Extended Mix) (1999)", "A", "Song (Extended Mix)"},
      {"Only A Title (2)", "", "Only A Title"},
      {"A \xE2\x80\x94 Em Dash (2)", "", "A \xE2\x80\x94 Em Dash"},
      {"A - B - C", "A", "B - C"},
      {"No year", "", "No year"},
  };
  for (const auto& s : splits) {
    const auto parts = split_reference(s.text);
    EXPECT_EQ(parts.artist, s.artist) << s.text;
    EXPECT_EQ(parts.title, s.title) << s.text;
  }

  // Artist and title are optional because a track may lack either tag; the cases below need both
  // kinds of gap.
  const auto track = [](std::optional<std::string> artist, std::optional<std::string> title, std::string id) {
    db::Track t;
    t.id = std::move(id);
    t.artist = std::move(artist);
    t.title = std::move(title);
    return t;
  };
  // An empty result stands for no track found, so the candidates need ids that aren't empty.
  const auto pick = [&](const std::string& reference, std::vector<db::Track> candidates) -> std::string {
    const auto found = morvel::api::pick_reference_track(split_reference(reference), std::move(candidates));
    return found ? found->id : "";
  };
  // "Café – Déjà Vu (2001)" in UTF-8 bytes. The candidates below are written without accents, so
  // each match also goes through the folding.
  const std::string ref = "Caf\xC3\xA9 \xE2\x80\x93 D\xC3\xA9j\xC3\xA0 Vu (2001)";
  EXPECT_EQ(pick(ref, {track("CAFE", "deja vu (original mix)", "1")}), "1");  // case and accents folded
  EXPECT_EQ(pick(ref, {track("Cafe", "Vu Deja", "1")}), "");                  // words in another order
  // A candidate without an artist can't meet a reference that names one; it is passed over and the
  // search goes on to the next.
  EXPECT_EQ(pick(ref, {track(std::nullopt, "Deja Vu", "1"), track("Cafe", "Deja Vu", "2")}), "2");
  EXPECT_EQ(pick(ref, {track("Cafe", std::nullopt, "1")}), "");
  EXPECT_EQ(pick("Deja Vu (1)", {track(std::nullopt, "Deja Vu", "1")}), "1");  // no artist part: no artist test
  // Among equal candidates the first one given wins, so the caller's order decides.
  EXPECT_EQ(pick(ref, {track("Cafe", "Deja Vu", "first"), track("Cafe", "Deja Vu", "second")}), "first");
  // The parts hold just an em space (E2 80 83) and a no-break space (C2 A0). Once trimmed they are
  // empty, no test is left to fail, and the first candidate is taken.
  EXPECT_EQ(pick(" \xE2\x80\x83 - \xC2\xA0 (1)", {track("x", "y", "1")}), "1");  // blank parts after trimming
}

// A folder under the home folder is shown with "~", whether or not the home path ends in a slash.
// The match must end at a path separator: "/home/ann2" begins with "/home/ann" but is not inside
// it, so it stays whole.
TEST(ApiClientConfig, DeleteFolderText) {
  using morvel::api::delete_folder_text;
  EXPECT_EQ(delete_folder_text(std::nullopt, "/home/ann"), "TO_DELETE");
  EXPECT_EQ(delete_folder_text("/home/ann/TO_DELETE", "/home/ann"), "~/TO_DELETE");
  EXPECT_EQ(delete_folder_text("/home/ann/Music/old", "/home/ann/"), "~/Music/old");
  EXPECT_EQ(delete_folder_text("/home/ann", "/home/ann"), "~/");
  EXPECT_EQ(delete_folder_text("/home/ann2/TO_DELETE", "/home/ann"), "/home/ann2/TO_DELETE");
  EXPECT_EQ(delete_folder_text("/srv/trash", "/home/ann"), "/srv/trash");
}

}  // namespace
