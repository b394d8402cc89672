// The taxonomy view document.

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "morvel_core/taxonomy.hpp"

namespace taxonomy_view_test {

using namespace morvel_core::taxonomy;
using Json = nlohmann::ordered_json;

// Gives the member names in the order of the text. That works because Json is ordered_json; plain
// nlohmann::json sorts its keys, and the order checks would then say nothing about the document.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

TEST(TaxonomyView, MembersInDeclarationOrder) {
  // Built from an empty text, so the view holds the standard alone.
  const auto t = Taxonomy::build("", "taxonomy.toml");
  const std::string text = to_json_text(t->view());
  // rfind with position 0 can match only at the very start, so this checks the beginning of the
  // text without searching the rest.
  EXPECT_EQ(text.rfind("{\"standard\":{\"name\":\"Halvex\",\"version\":\"1.0.0-draft\"},\"energies\":[{\"level\":0,"
                       "\"name\":\"Unrated\",\"description\":\"Not rated yet. Its tag has no energy part.\","
                       "\"colour\":null,\"hex\":null},{\"level\":1,\"name\":\"Opener\",",
                       0),
            0u)
      << text.substr(0, 300);
  EXPECT_EQ(text.find('\n'), std::string::npos);

  const Json doc = Json::parse(text);
  // The order of the members is part of the document's format. Adding or moving a member of the
  // view means changing these lists.
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"standard", "energies", "families", "genres", "scales", "labels"}));
  EXPECT_EQ(keys_of(doc["families"][0]), (std::vector<std::string>{"number", "name", "bpm", "hex", "private"}));
  EXPECT_EQ(keys_of(doc["genres"][0]),
            (std::vector<std::string>{"code", "name", "short", "family", "styles", "custom", "references", "definition",
                                      "not", "bpm", "private", "hidden", "deprecated", "replaced_by"}));
  EXPECT_EQ(keys_of(doc["labels"][0]),
            (std::vector<std::string>{"tag", "name", "group", "key", "description", "private"}));
  const auto dnb = std::find_if(doc["genres"].begin(), doc["genres"].end(),
                                [](const Json& g) { return g["code"] == "DNB"; });
  // Stops the test if DNB is missing, as the next check dereferences the iterator.
  ASSERT_NE(dnb, doc["genres"].end());
  EXPECT_EQ((*dnb)["styles"][0].dump(), "{\"code\":\"LIQ\",\"name\":\"Liquid\",\"private\":false,\"hidden\":false}");
  // The en dash of a bpm range is written as UTF-8, not escaped.
  EXPECT_NE(text.find("\"bpm\":\"70\u2013120\""), std::string::npos);
}

// The file declares family 95 before 91, hides a genre and a style, and leaves out the optional
// fields, so that one document covers sorting, flags and nulls.
TEST(TaxonomyView, NullsEmptiesOrderAndEscapes) {
  const auto t = Taxonomy::build(
      "hidden = [\"DNB\", \"HSE.ACD\"]\n"
      "[[family]]\nnumber = 95\nname = \"Late \\\"Quoted\\\" \\\\ Family\"\n"
      "[[family]]\nnumber = 91\nname = \"Early\"\n"
      "[[genre]]\ncode = \"XAB\"\nname = \"Sunday\"\nfamily = \"Early\"\n",
      "taxonomy.toml");
  const TaxonomyView v = t->view();
  // Twelve families of the standard and the two from the file, which therefore sit at positions 12
  // and 13.
  ASSERT_EQ(v.families.size(), 14u);
  // The view sorts families by number: 91 comes first here, though the file names 95 first.
  EXPECT_EQ(v.families[12].number, 91);
  EXPECT_EQ(v.families[13].number, 95);
  // Equal sizes are asserted first, as the loop indexes both lists. Each scale is the name of the
  // family at the same position.
  ASSERT_EQ(v.scales.size(), v.families.size());
  for (std::size_t i = 0; i < v.scales.size(); ++i) EXPECT_EQ(v.scales[i], v.families[i].name);
  EXPECT_EQ(t->families()[12].number, 95);  // the taxonomy keeps its own order

  const Json doc = Json::parse(to_json_text(v));
  const Json& xab = doc["genres"].back();
  // A missing text appears as null and an empty list as [], and no member is left out. A reader
  // can count on finding all of them.
  EXPECT_EQ(xab.dump(),
            "{\"code\":\"XAB\",\"name\":\"Sunday\",\"short\":null,\"family\":\"Early\",\"styles\":[],\"custom\":false,"
            "\"references\":[],\"definition\":null,\"not\":[],\"bpm\":null,\"private\":true,\"hidden\":false,"
            "\"deprecated\":false,\"replaced_by\":null}");
  // Both start as false, so a genre that isn't found fails the test as well.
  bool dnb_hidden = false, acid_hidden = false;
  for (const Json& g : doc["genres"]) {
    if (g["code"] == "DNB") dnb_hidden = g["hidden"].get<bool>();
    // Expects ACD to be the first style of HSE.
    if (g["code"] == "HSE") acid_hidden = g["styles"][0]["hidden"].get<bool>();
  }
  EXPECT_TRUE(dnb_hidden);
  EXPECT_TRUE(acid_hidden);
  const std::string text = to_json_text(v);
  // Read in the raw text and not in the parsed document, where the quotes and the backslash would
  // already be unescaped.
  EXPECT_NE(text.find(R"("name":"Late \"Quoted\" \\ Family")"), std::string::npos);
}

TEST(TaxonomyView, InvalidUtf8IsReplacedNotThrown) {
  TaxonomyView v;
  // The byte 0xFF can't occur in UTF-8. With its default settings nlohmann's dump throws on such a
  // string, so the writer has to ask for replacement.
  v.scales.push_back("bad \xff byte");
  std::string text;
  EXPECT_NO_THROW(text = to_json_text(v));
  // EF BF BD is U+FFFD, the replacement character, in UTF-8. The text on either side of the bad
  // byte is kept.
  EXPECT_NE(text.find("bad \xef\xbf\xbd byte"), std::string::npos);
}

}  // namespace taxonomy_view_test
