// Converting taxonomy files from before the standard: a realistic old file converted whole, the rules
// for codes, families, labels and keys, and the failures.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "morvel_core/taxonomy.hpp"

namespace {

using namespace morvel_core::taxonomy;

// A file as users wrote it before the standard: standard genres with styles of their own, older codes,
// own genres with and without families, labels with keys.
const std::string k_old = R"toml(# My taxonomy (2023)
energy = [1, 2, 3, 4, 5]

[[genre]]
code = "DNB"
name = "Drum & Bass"
family = "Bass"
styles = [{ code = "LIQ", name = "Liquid" }, { code = "DUB", name = "Dub (Deep)" }, { code = "HHP", name = "Hip-Hop" }]

[[genre]]
code = "HPH"
name = "Hip Hop"
styles = [{ code = "TRP", name = "Trap" }]

[[genre]]
code = "EDT"
name = "Edits"
styles = [{ code = "X", name = "x" }]

[[genre]]
code = "TLS"
name = "Tools"
styles = [{ code = "ACA", name = "Acapella" }, { code = "BTL", name = "Battle" }]

[[genre]]
code = "BAL"
name = "Baile (Funk) [BR]"
short = "Baile"
family = "Latin Club"
references = ["Artist – Title (3)"]
styles = [{ code = "MTG", name = "Montagem" }]

[[genre]]
code = "XSD"
name = "Sunday"
styles = [{ code = "XLT", name = "Late" }]

[[genre]]
code = "GRM"
name = "Grime"
family = "Bass"
bpm = "140"

[[label]]
tag = "vocal"
name = "Vocal"
key = "v"

[[label]]
tag = "dub"
name = "Dub"
group = "mix"
key = "d"
description = "Dubby"

[[label]]
tag = "live"
name = "Live"
key = "e"
)toml";

// The starter text up to and including its [keys] header.
std::string starter_head() {
  const std::string_view s = starter_text();
  return std::string(s.substr(0, s.find("[keys]\n") + 7));
}

std::string conversion_error(std::string_view text) {
  try {
    convert_pre_hvk(text);
  } catch (const ConversionError& e) {
    return e.what();
  }
  return "(converted)";
}

TEST(TaxonomyConvert, RealisticOldFile) {
  const std::string converted = convert_pre_hvk(k_old);
  EXPECT_EQ(converted, starter_head() + R"toml(vocal = "v"
dub = "d"
live = "e"
inst = "i"
acapella = "a"
tool = "t"
rap = "r"
clean = "c"
explicit = "x"

[[family]]
number = 90
name = "Latin Club"

[[family]]
number = 91
name = "Your genres"

[[genre]]
code = "XBAL"
name = "Baile Funk [BR]"
short = "Baile"
family = "Latin Club"
styles = [{ code = "XMTG", name = "Montagem" }]
references = ["Artist – Title (3)"]

[[genre]]
code = "XSD"
name = "Sunday"
family = "Your genres"
styles = [{ code = "XLT", name = "Late" }]

[[genre]]
code = "XGRM"
name = "Grime"
family = "Bass"

[[style]]
genre = "DNB"
code = "XDUB"
name = "Dub Deep"

[[style]]
genre = "HIP"
code = "XTRP"
name = "Trap"

[[label]]
tag = "dub"
name = "Dub"
group = "mix"

[[label]]
tag = "live"
name = "Live"

# Your codes from before Halvex, and the private codes they became. Tags
# written with the old codes still read.
[aliases]
"DNB.DUB" = "DNB.XDUB"
"HPH.TRP" = "HIP.XTRP"
"BAL.MTG" = "XBAL.XMTG"
BAL = "XBAL"
"XSD.XLT" = "XSD.XLT"
GRM = "XGRM"
)toml");
  EXPECT_EQ(convert_pre_hvk(k_old), converted);

  const auto t = Taxonomy::build(converted, "/cfg/taxonomy.toml");
  EXPECT_EQ(t->aliases().at("BAL"), "XBAL");
  EXPECT_EQ(t->read_album("09 DNB.DUB E3 Drum & Bass (Dub)"), AlbumRead::known("DNB.XDUB", {}, 3));
  EXPECT_EQ(t->read_album("90 BAL Baile"), AlbumRead::known("XBAL", {}, 0));
  EXPECT_EQ(t->genre("XBAL")->styles.front().code, "XMTG");
  EXPECT_EQ(t->label("live")->key, "e");
  EXPECT_EQ(t->label("edit")->key, std::nullopt);
  EXPECT_TRUE(t->search_clashes().empty());
}

TEST(TaxonomyConvert, DefaultLabelsAndKeys) {
  const auto keys_of = [](const std::string& converted) {
    return converted.substr(converted.find("[keys]\n") + 7);
  };
  // No labels at all: vocal, inst and tool keep their keys, then the starter's others follow.
  const std::string only_energy = convert_pre_hvk("energy = 1\n");
  EXPECT_EQ(only_energy.substr(0, starter_head().size()), starter_head());
  EXPECT_EQ(keys_of(only_energy),
            "vocal = \"v\"\ninst = \"i\"\ntool = \"t\"\nacapella = \"a\"\nedit = \"e\"\nrap = \"r\"\nclean = \"c\"\n"
            "explicit = \"x\"\n");
  // An empty label list: the starter keys in the starter's order.
  EXPECT_EQ(convert_pre_hvk("energy = 1\nlabel = []\n"), std::string(starter_text()));
  // A label's own key comes first and keeps the starter from giving that letter or tag again.
  EXPECT_EQ(keys_of(convert_pre_hvk("energy = 1\n[[label]]\ntag = \"vocal\"\nname = \"V\"\nkey = \"c\"\n")),
            "vocal = \"c\"\ninst = \"i\"\nacapella = \"a\"\ntool = \"t\"\nedit = \"e\"\nrap = \"r\"\nexplicit = \"x\"\n");
}

TEST(TaxonomyConvert, OwnFamilies) {
  std::string ten = "energy = 1\n";
  for (int i = 0; i < 10; ++i) {
    ten += "[[genre]]\ncode = \"Q" + std::to_string(i) + "\"\nname = \"G\"\nfamily = \"F" + std::to_string(i) + "\"\n";
  }
  const auto t = Taxonomy::build(convert_pre_hvk(ten), "/cfg/taxonomy.toml");
  ASSERT_EQ(t->families().size(), 22u);
  EXPECT_EQ(t->families()[12].number, 90);
  EXPECT_EQ(t->families()[21].number, 99);
  EXPECT_EQ(t->families()[21].name, "F9");
  EXPECT_EQ(conversion_error(ten + "[[genre]]\ncode = \"QQ\"\nname = \"G\"\nfamily = \"F10\"\n"),
            "more than 10 families of your own");
  // Same family name twice: one family. A standard family's exact name: none of our own.
  const auto shared = Taxonomy::build(
      convert_pre_hvk("energy = 1\n[[genre]]\ncode = \"AA\"\nname = \"A\"\n[[genre]]\ncode = \"BB\"\nname = \"B\"\n"
                      "[[genre]]\ncode = \"CC\"\nname = \"C\"\nfamily = \"House\"\n"),
      "/cfg/taxonomy.toml");
  ASSERT_EQ(shared->families().size(), 13u);
  EXPECT_EQ(shared->families().back().name, "Your genres");
  EXPECT_EQ(shared->genre("XBB")->family, "Your genres");
  EXPECT_EQ(shared->genre("XCC")->family, "House");
}

TEST(TaxonomyConvert, FailuresGiveTheReadersMessage) {
  EXPECT_THAT(conversion_error("energy = 1\n[[genre]]\ncode = \"AA\"\n"), testing::HasSubstr("missing field `name`"));
  EXPECT_THAT(conversion_error("energy = 1\ngenre = 5\n"), testing::HasSubstr("invalid type: integer `5`"));
  EXPECT_THAT(conversion_error("energy = \n"), testing::HasSubstr("line 1"));
}

TEST(TaxonomyConvert, WithoutBrackets) {
  const std::pair<const char*, const char*> cases[] = {
      {"Dub (Deep)", "Dub Deep"}, {"(Old) School", "Old School"}, {"  A  ( B )  C ", "A B C"},
      {"Mix [Live]", "Mix [Live]"}, {"()", ""}, {"Café\u2003(Noir)", "Café Noir"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(without_brackets(in), out) << in;
}

}  // namespace
