// The Album-tag grammar, code lookups, label words and Album-search clashes.

#include <gtest/gtest.h>

#include <string>

#include "morvel_core/log.hpp"
#include "morvel_core/taxonomy.hpp"

namespace taxonomy_album_test {

using namespace morvel_core::taxonomy;
using Kind = AlbumRead::Kind;

// With no text the result holds just the built-in families, genres and labels, which is what the
// tests calling build() rely on. The second argument is a name for messages, and it comes back as
// file=taxonomy.toml in the logged warning.
std::shared_ptr<const Taxonomy> build(std::string_view text = "") { return Taxonomy::build(text, "taxonomy.toml"); }

// The number becomes the two-digit prefix of each genre in this family, as in "90 XAB". The
// closing newline matters because callers append another table header straight after it.
const std::string k_edits = "[[family]]\nnumber = 90\nname = \"Edits\"\n";

// The family is looked up by name, so the text also needs k_edits. Code and name are pasted in
// unescaped, so neither may contain a quote or a backslash.
std::string own_genre(std::string_view code, std::string_view name) {
  return "[[genre]]\ncode = \"" + std::string(code) + "\"\nname = \"" + std::string(name) + "\"\nfamily = \"Edits\"\n";
}

TEST(AlbumTag, Grammar) {
  struct Case {
    std::string text;
    std::optional<ParsedTag> expected;
  };
  // ParsedTag lists code, name, family, energy, and energy 0 means none. An energy word counts
  // only when a name follows it, so "09 DNB E4" has the name "E4". E7 and E0 are taken out of the
  // name yet give energy 0, while E10 has two digits and stays in the name. Parsing checks shape
  // alone: family 00 passes, but one or three digits, lower-case codes and one-letter codes or
  // styles do not.
  const Case cases[] = {
      {"09 DNB E4 Drum & Bass", ParsedTag{"DNB", "Drum & Bass", 9, 4}},
      {"  09\tDNB   Drum  &\u00a0Bass  ", ParsedTag{"DNB", "Drum & Bass", 9, 0}},
      {"09 DNB E4", ParsedTag{"DNB", "E4", 9, 0}},
      {"09 DNB", std::nullopt},
      {"09 DNB E7 Drum & Bass", ParsedTag{"DNB", "Drum & Bass", 9, 0}},
      {"09 DNB E0 Drum & Bass", ParsedTag{"DNB", "Drum & Bass", 9, 0}},
      {"09 DNB E10 Drum & Bass", ParsedTag{"DNB", "E10 Drum & Bass", 9, 0}},
      {"09 DNB E2 Mix", ParsedTag{"DNB", "Mix", 9, 2}},
      {"09 DNB.LIQ E5 Drum & Bass (Liquid)", ParsedTag{"DNB.LIQ", "Drum & Bass (Liquid)", 9, 5}},
      {"90 XAB E2 Sunday Edits", ParsedTag{"XAB", "Sunday Edits", 90, 2}},
      {"00 AB1 x", ParsedTag{"AB1", "x", 0, 0}},
      {"9 DNB Name", std::nullopt},
      {"009 DNB Name", std::nullopt},
      {"09 dnb Name", std::nullopt},
      {"09 D Name", std::nullopt},
      {"09 DNBXX Name", std::nullopt},
      {"09 DNB. Name", std::nullopt},
      {"09 DNB.L Name", std::nullopt},
      {"09 DNB.LIQ.X Name", std::nullopt},
      {"\u0660\u0669 DNB Name", std::nullopt},  // Arabic-Indic digits are not ASCII digits
      {"", std::nullopt},
      {"Greatest Hits", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_tag(c.text), c.expected) << c.text;
}

TEST(AlbumTag, BytesThatAreNotUtf8AreKeptAsTheyAre) {
  // Stray bytes count as ordinary name characters, while the double space between them still
  // collapses to one.
  EXPECT_EQ(parse_tag("09 DNB \xff\xfe  x\xc3"), (ParsedTag{"DNB", "\xff\xfe x\xc3", 9, 0}));
  const auto t = Taxonomy::build("", "taxonomy.toml");
  // The cut-off sequence after "#vocal" is dropped like trailing punctuation, so the label still
  // reads. "#voc\xff" matches no label, so that word stays in the comment with its byte intact.
  EXPECT_EQ(t->read_labels("#voc\xff #vocal\xe2\x80 \xf0"), (LabelsRead{{"vocal"}, "#voc\xff \xf0"}));
  EXPECT_EQ(t->read_album("09 DNB.LIQ E4 \xff"), AlbumRead::known("DNB.LIQ", {}, 4));
}

TEST(AlbumTag, Render) {
  EXPECT_EQ(render_album("DNB", "Drum & Bass", 9, 4), "09 DNB E4 Drum & Bass");
  EXPECT_EQ(render_album("DNB", "Drum & Bass", 5, 0), "05 DNB Drum & Bass");
  // Zero and negative energy both leave out the E word, and a one-digit family is padded to two
  // digits.
  EXPECT_EQ(render_album("DNB", "Drum & Bass", 5, -1), "05 DNB Drum & Bass");
  EXPECT_EQ(render_album("XAB", "Sunday Edits", 90, 2), "90 XAB E2 Sunday Edits");
  const auto parsed = parse_tag("09 DNB E4 Drum & Bass");
  EXPECT_EQ(render_album(parsed->code, parsed->name, parsed->family, parsed->energy), "09 DNB E4 Drum & Bass");
  const auto spaced = parse_tag(" 09  DNB   Drum & Bass ");
  EXPECT_EQ(render_album(spaced->code, spaced->name, spaced->family, spaced->energy), "09 DNB Drum & Bass");
  // A name starting with an energy-like word reads back as energy.
  const std::string mix = render_album("DNB", "E2 Mix", 9, 0);
  EXPECT_EQ(mix, "09 DNB E2 Mix");
  EXPECT_EQ(parse_tag(mix), (ParsedTag{"DNB", "Mix", 9, 2}));
}

TEST(Taxonomy, ResolveAndAlbum) {
  const auto t = build();
  // A dotted code resolves to a genre and style pair, and a bare genre code gives a null style.
  const auto liq = t->resolve("DNB.LIQ");
  ASSERT_TRUE(liq);
  EXPECT_EQ(liq->genre->code, "DNB");
  EXPECT_EQ(liq->style->code, "LIQ");
  EXPECT_EQ(t->resolve("DNB")->style, nullptr);
  // Matching is exact and case-sensitive. An unknown or empty style fails the whole lookup instead
  // of falling back to its genre.
  for (const char* none : {"DNB.XYZ", "dnb", "AMB.MLD", "DNB.", ".LIQ", ""}) EXPECT_FALSE(t->resolve(none)) << none;
  // genre() takes bare genre codes only, so a dotted code has to go through resolve().
  EXPECT_EQ(t->genre("DNB.LIQ"), nullptr);
  EXPECT_EQ(t->album("DNB.LIQ", 4), "09 DNB.LIQ E4 Drum & Bass (Liquid)");
  EXPECT_EQ(t->album("AMB", 0), "01 AMB Ambient / Experimental");
  EXPECT_EQ(t->album("TLS.LPS", 0), "12 TLS.LPS DJ Tools (Loops)");
  EXPECT_FALSE(t->album("ZZZ", 1));
  // An own genre may also join a built-in family: XCD names "House" and so gets that family's
  // number, 03.
  const auto own = build(k_edits + own_genre("XAB", "Sunday Edits") + "[[genre]]\ncode = \"XCD\"\nname = \"C\"\n"
                                                                      "family = \"House\"\n");
  EXPECT_EQ(own->album("XAB", 2), "90 XAB E2 Sunday Edits");
  EXPECT_EQ(own->album("XCD", 0), "03 XCD C");
}

TEST(Taxonomy, ReadAlbum) {
  // OLD points at a genre that exists and GONE at one that does not, which covers both outcomes of
  // an alias.
  const std::string additions = k_edits + own_genre("XAB", "Sunday Edits") + "[aliases]\nOLD = \"XAB\"\nGONE = \"ZZZ\"\n";
  const auto t = build(additions);
  struct Case {
    std::string text;
    AlbumRead expected;
  };
  // Only the code and energy decide the result, so a wrong family number or name is ignored. Older
  // codes are translated: HPH.OSK becomes the style HIP.OSK, while HPH.HHP becomes HIP plus the
  // label "rap". If no genre is found, the code is kept as written and the energy is dropped, but
  // a label implied by the code survives, as "edit" does for EDT.XY.
  const Case cases[] = {
      {"09 DNB.LIQ E4 Drum & Bass (Liquid)", AlbumRead::known("DNB.LIQ", {}, 4)},
      {"01 DNB E3 wrong family and name", AlbumRead::known("DNB", {}, 3)},
      {"90 OLD E2 Sunday Edits", AlbumRead::known("XAB", {}, 2)},
      {"90 GONE E2 Gone", AlbumRead::foreign("GONE", {})},
      {"11 HPH E3 Hip-Hop", AlbumRead::known("HIP", {}, 3)},
      {"11 HPH.HHP Hip-Hop", AlbumRead::known("HIP", {"rap"}, 0)},
      {"11 HPH.OSK E1 Hip-Hop (Old School)", AlbumRead::known("HIP.OSK", {}, 1)},
      {"11 TOP E5 Pop", AlbumRead::known("POP", {}, 5)},
      {"11 TOP.XYZ Pop", AlbumRead::foreign("TOP.XYZ", {})},
      {"12 EDT Edit", AlbumRead::foreign("EDT", {"edit"})},
      {"12 EDT.XY E4 Edit", AlbumRead::foreign("EDT.XY", {"edit"})},
      {"12 TLS.ACA Acapella", AlbumRead::foreign("TLS.ACA", {"acapella"})},
      {"03 HSE.HHP E2 House", AlbumRead::known("HSE", {"rap"}, 2)},
      {"03 ZZZ.HHP House", AlbumRead::foreign("ZZZ.HHP", {"rap"})},
      {"04 QQQ Something", AlbumRead::foreign("QQQ", {})},
      {"Greatest Hits", AlbumRead::not_tag()},
  };
  for (const Case& c : cases) EXPECT_EQ(t->read_album(c.text), c.expected) << c.text;
  // Pins the printed form that failed comparisons of AlbumRead show.
  EXPECT_EQ(testing::PrintToString(t->read_album("11 HPH.HHP E3 Hip-Hop")),
            "Known { code: \"HIP\", labels: [\"rap\"], energy: 3 }");

  // The alias is only followed while its target exists.
  EXPECT_EQ(build("[aliases]\nOLD = \"XAB\"\n")->read_album("90 OLD E2 Sunday Edits"), AlbumRead::foreign("OLD", {}));
  // An older code's label is dropped when the taxonomy has no such label; a code that resolves
  // as written wins over the older-code rules.
  const auto no_edit = build("[keys]\n");
  EXPECT_EQ(no_edit->read_album("12 EDT Edit").labels, std::vector<std::string>{"edit"});
  const auto with_edt = build(k_edits + own_genre("XED", "x") + "[aliases]\nEDT = \"XED\"\n");
  // In the table above the same text reads as foreign with the label "edit". Here the alias makes
  // EDT resolve, so the genre is known and no label is added.
  EXPECT_EQ(with_edt->read_album("12 EDT Edit"), AlbumRead::known("XED", {}, 0));
}

TEST(Taxonomy, ReadLabels) {
  const auto t = build("[[label]]\ntag = \"dub-\"\nname = \"Dub\"\n[[label]]\ntag = \"late_\"\nname = \"Late\"\n");
  struct Case {
    std::string comment;
    LabelsRead expected;
  };
  // Each expected value is the labels found, then the comment left over. Labels come back once
  // each and in taxonomy order, so "#clean #vocal" gives vocal first. Case and trailing
  // punctuation are ignored, and the punctuation goes with the word. Unknown tags and words like
  // "##vocal" stay in the text.
  const Case cases[] = {
      {"#Vocal, great tune #vocal #nope", {{"vocal"}, "great tune #nope"}},
      {"#clean  #vocal\n#1990s.", {{"vocal", "clean", "1990s"}, ""}},
      {"", {{}, ""}},
      {"  plain   words  ", {{}, "plain words"}},
      {"# #! ##vocal", {{}, "# #! ##vocal"}},
      {"#EXPLICIT\u2026 #\u00e9dit", {{"explicit"}, "#\u00e9dit"}},
      // Own tags that end in "-" or "_" read back as written...
      {"#dub- #late_ mix", {{"dub-", "late_"}, "mix"}},
      // ...and with trailing punctuation after them still read.
      {"#dub-, #late_!", {{"dub-", "late_"}, ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(t->read_labels(c.comment), c.expected) << c.comment;

  // Rendering also sorts into taxonomy order, drops the repeated "vocal" and skips the unknown
  // "nope" without an error.
  EXPECT_EQ(t->render_labels({"clean", "vocal", "nope", "vocal"}), "#vocal #clean");
  EXPECT_EQ(t->render_labels({}), "");
  EXPECT_EQ(t->render_labels({"nope"}), "");
  // Every label renders to a word that reads back as that label.
  for (const Label& l : t->labels()) {
    // The loop includes the two own tags, so it would catch punctuation stripping that eats the
    // end of "dub-" or "late_".
    EXPECT_EQ(t->read_labels(t->render_labels({l.tag})).labels, std::vector<std::string>{l.tag}) << l.tag;
  }
}

TEST(Taxonomy, ChangeLabels) {
  const auto t = build();
  using V = std::vector<std::string>;
  // The arguments are current labels, labels to add and labels to remove. Adding "inst" pushes out
  // "vocal" because the two share a group that holds one label at a time.
  EXPECT_EQ(t->change_labels({"vocal"}, {"inst"}, {}), V{"inst"});
  // An unknown label already in the current list is silently dropped, whereas an unknown one in
  // the remove list throws, as tested below.
  EXPECT_EQ(t->change_labels({"vocal", "foo"}, {}, {}), V{"vocal"});
  EXPECT_EQ(t->change_labels({"clean", "vocal", "tool"}, {"explicit", "acapella"}, {"tool"}),
            (V{"acapella", "explicit"}));
  EXPECT_EQ(t->change_labels({}, {"vocal", "inst"}, {}), V{"inst"});  // the later of one group stays
  EXPECT_EQ(t->change_labels({"rap", "rap"}, {"rap", "edit"}, {}), (V{"edit", "rap"}));
  // A label both added and removed stays, so adding wins.
  EXPECT_EQ(t->change_labels({"vocal"}, {"vocal"}, {"vocal"}), V{"vocal"});
  try {
    t->change_labels({"vocal"}, {"inst"}, {"nope"});
    FAIL() << "changed";
  } catch (const TaxonomyError& e) {
    EXPECT_EQ(e.kind(), TaxonomyError::Kind::NotFound);
    EXPECT_STREQ(e.what(), "no label nope");
  }
}

TEST(Taxonomy, SearchClashes) {
  EXPECT_TRUE(build()->search_clashes().empty());
  EXPECT_TRUE(build(k_edits + own_genre("XABC", "Long"))->search_clashes().empty());

  const auto prefix = build(k_edits + own_genre("XAB", "Short") + own_genre("XABC", "Long"));
  // Only one direction clashes: "90 XAB" is contained in "90 XABC Long", but "90 XABC" is not
  // contained in "90 XAB Short".
  EXPECT_EQ(prefix->search_clashes(),
            std::vector<std::string>{
                "searching Album for \"90 XAB\" would also find \"90 XABC Long\". Pick another code."});

  // A search matches anywhere in a tag, in any case, not only at its start.
  const auto inside = build(k_edits + own_genre("XCD", "Best of 03 hse"));
  EXPECT_EQ(inside->search_clashes(),
            std::vector<std::string>{
                "searching Album for \"03 HSE\" would also find \"90 XCD Best of 03 hse\". Pick another code."});

  // "Side3" ends in "e3", which matches a search for E3 when case is ignored.
  const auto energy = build(k_edits + own_genre("XSD", "Side3"));
  EXPECT_EQ(energy->search_clashes(),
            std::vector<std::string>{
                "searching Album for E3 would also find \"90 XSD Side3\". Pick another code or name."});
  EXPECT_EQ(energy->search_clashes(), energy->search_clashes());
  // A clash never stops loading; loading warns about it with the file.
  std::string logged;
  // The capture keeps a pointer to the local string, so it must be reset to nullptr before the
  // test returns. EXPECT_NO_THROW carries on after a failure, so the reset is still reached.
  morvel_core::log::capture_for_tests(&logged);
  EXPECT_NO_THROW(Taxonomy::parse(k_edits + own_genre("XSD", "Side3"), "taxonomy.toml"));
  morvel_core::log::capture_for_tests(nullptr);
  EXPECT_NE(logged.find("WARN morvel_core::taxonomy: searching Album for E3"), std::string::npos) << logged;
  EXPECT_NE(logged.find("file=taxonomy.toml"), std::string::npos) << logged;
}

}  // namespace taxonomy_album_test
