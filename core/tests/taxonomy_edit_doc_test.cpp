// The document operations the edits share, the other forms a user may write `keys` and the record
// arrays in, and texts that need quoting.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "morvel_core/taxonomy.hpp"
#include "support/line_diff.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace morvel_core::taxonomy;
using morvel_core::toml_edit::Document;
using morvel_core::toml_edit::Value;

// Checks what edits do to the text of a user's taxonomy file, down to comments and blank lines.
// The first tests run the shared document operations on a Document in memory and compare its
// printed text. The later ones write a file into a temporary folder, load it, make an edit and
// look at both the returned Taxonomy and the file. An edit returns a new Taxonomy and saves the
// file, so tests go on with the returned object, or load the text again to start afresh. A refused
// edit has to leave the file exactly as it was.
std::shared_ptr<const Taxonomy> load(const morvel_test::TempDir& dir, const std::string& text) {
  dir.write("taxonomy.toml", text);
  return Taxonomy::load_or_seed(dir.path());
}

// Reads the file itself, so a test sees what was really saved and not what the Taxonomy in memory
// holds.
std::string saved(const morvel_test::TempDir& dir) { return morvel_test::read_file(dir / "taxonomy.toml"); }

TEST(TaxonomyDocument, TablesAndTableWhere) {
  Document doc = Document::parse("hidden = []\n[[family]]\nnumber = 91\nname = \"A\"\n[[family]]\nnumber = 92\nname = \"B\"\n");
  // Asking for an array that isn't there gives an empty one. The print below shows that asking
  // alone adds nothing to the document.
  auto genres = Taxonomy::tables(doc, "genre");
  EXPECT_EQ(genres.size(), 0u);
  EXPECT_EQ(Taxonomy::tables(doc, "genre").path(), genres.path());
  EXPECT_EQ(doc.print(), "hidden = []\n[[family]]\nnumber = 91\nname = \"A\"\n[[family]]\nnumber = 92\nname = \"B\"\n");

  const auto is_92 = [](const Value& v) { return v.as_integer() == 92; };
  const auto found = Taxonomy::table_where(doc, "family", "number", is_92);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->get("name")->is_string_equal("B"));
  EXPECT_FALSE(Taxonomy::table_where(doc, "family", "number", [](const Value& v) { return v.as_integer() == 93; }));
  // The name is a string, so the integer test doesn't match it. A field of another type counts as
  // "not found" and isn't an error.
  EXPECT_FALSE(Taxonomy::table_where(doc, "family", "name", is_92));
}

TEST(TaxonomyDocument, SetOptTrimsOrRemoves) {
  Document doc = Document::parse("[[family]]\nnumber = 90\n# tempo\nbpm = \"1\"  # note\nname = \"A\"\n");
  auto family = Taxonomy::tables(doc, "family").tables().front();
  // The value is trimmed and replaced in place, so the comment above it and the note behind it
  // stay.
  Taxonomy::set_opt(family, "bpm", "  90–99  ");
  EXPECT_EQ(doc.print(), "[[family]]\nnumber = 90\n# tempo\nbpm = \"90–99\"  # note\nname = \"A\"\n");
  // A text of blanks only counts as no value: the field goes, together with both of its comments.
  Taxonomy::set_opt(family, "bpm", " \t ");
  EXPECT_EQ(doc.print(), "[[family]]\nnumber = 90\nname = \"A\"\n");
  // Removing a field that isn't there does nothing. Setting it afterwards adds it at the end of
  // the table.
  Taxonomy::set_opt(family, "hex", std::nullopt);
  Taxonomy::set_opt(family, "hex", "#fff");
  EXPECT_EQ(doc.print(), "[[family]]\nnumber = 90\nname = \"A\"\nhex = \"#fff\"\n");
}

TEST(TaxonomyDocument, KeysTableKeepsEveryKey) {
  const auto t = Taxonomy::build("", "/cfg/taxonomy.toml");
  Document doc = Document::parse("hidden = []\n");
  // A [keys] table replaces all default keys when the file is built, so creating an empty one
  // would take every label's key away. The keys in force are therefore written into the new table.
  Taxonomy::keys_table(t->labels(), doc);
  EXPECT_EQ(doc.print(),
            "hidden = []\n\n[keys]\nvocal = \"v\"\ninst = \"i\"\nacapella = \"a\"\ntool = \"t\"\nedit = \"e\"\nrap = \"r\"\n"
            "clean = \"c\"\nexplicit = \"x\"\n");
  // An existing [keys] table is used as it is.
  Document with_keys = Document::parse("[keys]\nvocal = \"q\"\n");
  // Only inst is added. The labels this table leaves out have no key, and filling in the defaults
  // would change that.
  Taxonomy::keys_table(t->labels(), with_keys).set("inst", Value("j"));
  EXPECT_EQ(with_keys.print(), "[keys]\nvocal = \"q\"\ninst = \"j\"\n");
}

TEST(TaxonomyDocument, HiddenEntries) {
  Document doc = Document::parse("hidden = [\"XAB\", \"XAB.XLT\", \"XABC\", \"DNB\"]  # c\n");
  // Matches the code itself and entries that start with the code and a dot. XAB.XLT becomes
  // XAC.XLT, while XABC only shares the first letters and stays.
  Taxonomy::rename_hidden(doc, "XAB", std::string("XAC"));
  EXPECT_EQ(doc.print(), "hidden = [\"XAC\", \"XAC.XLT\", \"XABC\", \"DNB\"]  # c\n");
  // Without a new code, the genre's entry and those of its styles are removed.
  Taxonomy::rename_hidden(doc, "XAC", std::nullopt);
  EXPECT_EQ(doc.print(), "hidden = [\"XABC\", \"DNB\"]  # c\n");

  // Nothing to rename or show: the line is left as written.
  Document spaced = Document::parse("hidden = [ \"DNB\" ]\n");
  Taxonomy::rename_hidden(spaced, "XAB", std::string("XAC"));
  Taxonomy::set_hidden(spaced, "HSE", false);
  EXPECT_EQ(spaced.print(), "hidden = [ \"DNB\" ]\n");
  // DNB is already listed and doesn't get a second entry. After HSE is added the list is printed
  // with plain spacing.
  Taxonomy::set_hidden(spaced, "DNB", true);
  Taxonomy::set_hidden(spaced, "HSE", true);
  EXPECT_EQ(spaced.print(), "hidden = [\"DNB\", \"HSE\"]\n");

  Document none = Document::parse("[keys]\n");
  Taxonomy::rename_hidden(none, "XAB", std::nullopt);
  EXPECT_EQ(none.print(), "[keys]\n");
  // The new line has to go above the first table header. Below [keys] it would be read as a key
  // for a label called "hidden".
  Taxonomy::set_hidden(none, "DNB", true);
  EXPECT_EQ(none.print(), "hidden = [\"DNB\"]\n[keys]\n");
}

TEST(TaxonomyEditForms, FamilyNumbersFillTheGaps) {
  morvel_test::TempDir dir;
  auto t = load(dir, "");
  t = t->add_family({"A", {}, {}});
  t = t->add_family({"B", {}, {}});
  // Numbers start at 90, so the second family gets 91.
  EXPECT_EQ(t->families().back().number, 91);

  auto gap = load(dir, "[[family]]\nnumber = 90\nname = \"A\"\n[[family]]\nnumber = 92\nname = \"C\"\n");
  // The lowest free number is used: 91, between 90 and 92. The new family still comes last in the
  // list, which follows the file and not the numbers.
  EXPECT_EQ(gap->add_family({"B", {}, {}})->families().back().number, 91);

  std::string full;
  // Uses up all ten numbers from 90 to 99, so the next family has none left.
  for (int n = 90; n <= 99; ++n) full += "[[family]]\nnumber = " + std::to_string(n) + "\nname = \"F" + std::to_string(n) + "\"\n";
  auto all = load(dir, full);
  try {
    all->add_family({"K", {}, {}});
    ADD_FAILURE();
  } catch (const TaxonomyError& e) {
    EXPECT_EQ(std::string(e.what()), "all of your family numbers (90–99) are taken");
  }
  EXPECT_EQ(saved(dir), full);
}

TEST(TaxonomyEditForms, FileWithoutKeysGetsTheDefaultsOnAKeyChangeOnly) {
  morvel_test::TempDir dir;
  const std::string text = "hidden = []\n\n# mine\n[[label]]\ntag = \"dub\"\nname = \"Dub\"\n";
  auto t = load(dir, text);
  t->delete_label("dub");
  // Deleting a label that has no key needs no [keys] table, so none is written. The comment above
  // the label goes with it.
  EXPECT_EQ(saved(dir), "hidden = []\n");

  t = load(dir, text)->update_label("vocal", {{}, {}, {}, "w", {}});
  // The file had no [keys], so the change has to write out all the default keys or the other
  // labels would lose theirs. The changed vocal comes last. Every line of the diff is an addition,
  // so the user's own lines are untouched.
  EXPECT_EQ(morvel_test::line_diff(text, saved(dir)),
            (std::vector<std::string>{"+", "+[keys]", "+inst = \"i\"", "+acapella = \"a\"", "+tool = \"t\"", "+edit = \"e\"",
                                      "+rap = \"r\"", "+clean = \"c\"", "+explicit = \"x\"", "+vocal = \"w\""}));
  EXPECT_EQ(t->label("vocal")->key, "w");
  EXPECT_EQ(t->label("clean")->key, "c");
}

TEST(TaxonomyEditForms, InlineKeysTable) {
  morvel_test::TempDir dir;
  const std::string text =
      "# my keys\nkeys = { vocal = \"v\", dub = \"d\" }\n\n[[label]]\ntag = \"dub\"\nname = \"Dub\"\n";
  // Deleting the label takes its entry out of the inline table too.
  const auto deleted = load(dir, text)->delete_label("dub");
  // An entry left behind for dub would make the file invalid, since [keys] may only name labels
  // that exist.
  EXPECT_EQ(saved(dir), "# my keys\nkeys = { vocal = \"v\" }\n");
  EXPECT_EQ(deleted->label("vocal")->key, "v");

  // A key change puts a [keys] table with the same entries in its place, comments kept.
  const auto changed = load(dir, text)->update_label("dub", {{}, {}, {}, "b", {}});
  // The comment moves along with the table to the end of the file. The blank line that followed
  // the inline table stays and is now the first line.
  EXPECT_EQ(saved(dir), "\n[[label]]\ntag = \"dub\"\nname = \"Dub\"\n\n# my keys\n[keys]\nvocal = \"v\"\ndub = \"b\"\n");
  EXPECT_EQ(changed->label("dub")->key, "b");

  // Dotted keys likewise.
  load(dir, "keys.vocal = \"v\"\nkeys.dub = \"d\"\n[[label]]\ntag = \"dub\"\nname = \"Dub\"\n")->delete_label("dub");
  // A deletion leaves the inline form inline, but dotted keys come out as a [keys] table.
  EXPECT_EQ(saved(dir), "[keys]\nvocal = \"v\"\n");
}

TEST(TaxonomyEditForms, InlineArraysOfRecordsLoseNoEntry) {
  morvel_test::TempDir dir;
  const std::string text =
      "# labels\nlabel = [{ tag = \"dub\", name = \"Dub\" }, { tag = \"live\", name = \"Live\", group = \"x\" }]\n"
      "[keys]\nvocal = \"v\"\n";
  // TOML doesn't allow [[label]] tables next to an inline array of the same name, so the existing
  // records have to become tables before the new one can be added.
  const auto t = load(dir, text)->add_label({"edit2", "Edit 2", {}, {}, {}});
  EXPECT_EQ(saved(dir),
            "[keys]\nvocal = \"v\"\n\n# labels\n[[label]]\ntag = \"dub\"\nname = \"Dub\"\n\n[[label]]\ntag = \"live\"\n"
            "name = \"Live\"\ngroup = \"x\"\n\n[[label]]\ntag = \"edit2\"\nname = \"Edit 2\"\n");
  // 19 standard labels and three own ones. The own ones follow the standard's, so dub is at index
  // 19.
  ASSERT_EQ(t->labels().size(), 22u);
  EXPECT_EQ(t->labels()[19].tag, "dub");

  // Records written as arrays of values can't be turned into tables: the edit is refused, nothing lost.
  const std::string arrays = "label = [[\"dub\", \"Dub\"]]\n";
  try {
    load(dir, arrays)->add_label({"edit2", "Edit 2", {}, {}, {}});
    ADD_FAILURE();
  } catch (const TaxonomyError& e) {
    EXPECT_EQ(e.kind(), TaxonomyError::Kind::Invalid);
    EXPECT_EQ(std::string(e.what()), "`label` must be written as [[label]] tables to be edited");
  }
  EXPECT_EQ(saved(dir), arrays);
}

TEST(TaxonomyEditForms, TextsAreQuotedAndEscaped) {
  morvel_test::TempDir dir;
  const std::string family = "[[family]]\nnumber = 90\nname = \"Edits\"\n";
  // The name holds quotes, a backslash and something that looks like a table header. All of it has
  // to stay inside one string.
  const auto t = load(dir, family)->add_family({"Say \"hi\" [[genre]]\\", {}, {}});
  EXPECT_EQ(t->families().back().name, "Say \"hi\" [[genre]]\\");
  EXPECT_THAT(saved(dir), testing::HasSubstr("name = \"Say \\\"hi\\\" [[genre]]\\\\\"\n"));
  // Still the standard's 56, so the [[genre]] inside the name wasn't read as a table.
  EXPECT_EQ(t->genres().size(), 56u);

  // A label tag that is no bare key is written as a quoted key, and refused by the rebuild.
  load(dir, family);
  try {
    // The label is given a key so that its tag is also written as a key in [keys], where the dot,
    // blanks and equals sign would break an unquoted one.
    load(dir, family)->add_label({"a.b = 1", "X", {}, "k", {}});
    ADD_FAILURE();
  } catch (const TaxonomyError& e) {
    EXPECT_EQ(std::string(e.what()), "label tag \"a.b = 1\" must be lowercase letters, digits, - or _ (it's written as #a.b = 1)");
  }
  // The edited text is built before it is saved, so the refusal leaves the old file in place.
  EXPECT_EQ(saved(dir), family);
  // Text that is not UTF-8 never reaches the file.
  EXPECT_THROW(load(dir, family)->add_family({std::string("\xff"), {}, {}}), TaxonomyError);
  EXPECT_EQ(saved(dir), family);
}

}  // namespace
