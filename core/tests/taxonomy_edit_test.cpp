// Family, genre and label edits: each one saved with the user's comments kept, the file compared line by
// line before and after; every refusal leaves the file byte for byte as it was.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "morvel_core/taxonomy.hpp"
#include "support/line_diff.hpp"
#include "support/temp_dir.hpp"

namespace taxonomy_edit_test {

using namespace morvel_core::taxonomy;
using Kind = TaxonomyError::Kind;
using Edit = std::function<std::shared_ptr<const Taxonomy>(const Taxonomy&)>;

// A user's file with comments everywhere an edit could lose them.
const std::string k_file = R"(# My additions to the standard.
hidden = ["DNB.JGL", "XAB.XLT"]  # no jungle

# My families
[[family]]
number = 90
name = "Edits"
bpm = "100–120"  # roughly

[[family]]
number = 91
name = "Empty"

# Sunday things
[[genre]]
code = "XAB"
name = "Sunday Edits"
family = "Edits"
styles = [{ code = "XLT", name = "Late" }]

# a style for Indie Dance
[[style]]
genre = "IDC"
code = "XNW"
name = "Nu Wave"

# dub label
[[label]]
tag = "dub"
name = "Dub"
group = "mix"

# shortcuts
[keys]
vocal = "v"
inst = "i"
# my own
dub = "d"  # mine
)";

// The file's folder with taxonomy.toml holding `text`, loaded.
struct Loaded {
  // The file is on disk before the load, so load_or_seed reads this text and has no reason to
  // write the starter file.
  explicit Loaded(const std::string& text) {
    file = dir.write("taxonomy.toml", text);
    taxonomy = Taxonomy::load_or_seed(dir.path());
  }
  // Reads the disk anew at each call. Compare it with taxonomy->text(), which is what the loaded
  // object holds: after a save the two differ, and the tests check both.
  std::string text() const { return morvel_test::read_file(file); }

  // Each Loaded has its own folder, so what one case saves can't reach the next.
  morvel_test::TempDir dir;
  std::filesystem::path file;
  // Points to a const Taxonomy: an edit hands back a new one and this one keeps the text it was
  // loaded with. The tests rely on that to compare before and after, and to run the same edit
  // twice from one starting point.
  std::shared_ptr<const Taxonomy> taxonomy;
};

// One edit that must succeed, applied to k_file, with the exact lines it may change.
struct EditCase {
  const char* name;
  // Takes the taxonomy as an argument instead of capturing one, so the same edit can run on the
  // loaded taxonomy and on its unsaved copy.
  Edit edit;
  // Lines of k_file that go are marked "-", new ones "+", in file order. An empty list means the
  // file stays identical. A changed line shows as a pair, and a lone "+" or "-" is the blank line
  // after a table.
  std::vector<std::string> diff;
};

// The complete style list of DNB as the standard has it. A style list in an edit stands for the
// whole list, so a case that wants to change one style must still send the others. The third field
// is the hidden flag: unset leaves it as it is, and false on "jgl" takes DNB.JGL out of k_file's
// hidden list. Callers count on the order, with Liquid first and Jungle last.
std::vector<StyleEdit> dnb_styles() {
  return {{"LIQ", "Liquid", {}}, {"ROL", "Rollers", {}}, {"JMP", "Jump-up", {}}, {"NRF", "Neurofunk", {}},
          {"jgl", "Jungle", false}};
}

// Every case starts from k_file and not from the result of the case before, so the order of the
// cases doesn't matter. In the braces an empty {} means "leave this field alone", which is
// different from a blank string: an unset bpm keeps its line, while "  " removes it. Values are
// trimmed before they are compared or written, so "  Edits " is no change at all. The first case
// gets number 92 because k_file already uses 90 and 91.
std::vector<EditCase> edit_cases() {
  return {
      {"add a family with the next free number",
       [](const Taxonomy& t) { return t.add_family({" Late Edits ", {}, " 90–100 "}); },
       {"+[[family]]", "+number = 92", "+name = \"Late Edits\"", "+bpm = \"90–100\"", "+"}},
      {"rename a family and move its genres",
       [](const Taxonomy& t) { return t.update_family(90, {" Late Edits ", {}, {}}); },
       {"-name = \"Edits\"", "+name = \"Late Edits\"", "-family = \"Edits\"", "+family = \"Late Edits\""}},
      {"same name after trimming moves nothing",
       [](const Taxonomy& t) { return t.update_family(90, {"  Edits ", {}, {}}); }, {}},
      {"a new bpm keeps its comment", [](const Taxonomy& t) { return t.update_family(90, {{}, {}, " 95–105 "}); },
       {"-bpm = \"100–120\"  # roughly", "+bpm = \"95–105\"  # roughly"}},
      {"a blank bpm removes the key", [](const Taxonomy& t) { return t.update_family(90, {{}, {}, "  "}); },
       {"-bpm = \"100–120\"  # roughly"}},
      {"renumber a family", [](const Taxonomy& t) { return t.update_family(91, {{}, 95, {}}); },
       {"-number = 91", "+number = 95"}},
      {"delete an unused family", [](const Taxonomy& t) { return t.delete_family(91); },
       {"-[[family]]", "-number = 91", "-name = \"Empty\"", "-"}},
      {"add a genre with a hidden style",
       [](const Taxonomy& t) {
         // The code and the style code are trimmed and put in capitals: " xac " becomes XAC and "
         // xq " becomes XQ. The style's hidden flag isn't written beside the style but as "XAC.XQ"
         // at the end of the top-level hidden list, whose trailing comment has to survive. That is
         // why adding a genre also changes a line far above it.
         return t.add_genre({" xac ", " Late Night ", {}, "Edits", std::vector<StyleEdit>{{" xq ", " Quiet ", true}}, {}});
       },
       {"-hidden = [\"DNB.JGL\", \"XAB.XLT\"]  # no jungle", "+hidden = [\"DNB.JGL\", \"XAB.XLT\", \"XAC.XQ\"]  # no jungle",
        "+[[genre]]", "+code = \"XAC\"", "+name = \"Late Night\"", "+family = \"Edits\"",
        "+styles = [{ code = \"XQ\", name = \"Quiet\" }]", "+"}},
      {"rename an own genre's code and its hidden entries",
       [](const Taxonomy& t) { return t.update_genre("XAB", {" xac ", {}, {}, {}, {}, {}}); },
       {"-hidden = [\"DNB.JGL\", \"XAB.XLT\"]  # no jungle", "+hidden = [\"DNB.JGL\", \"XAC.XLT\"]  # no jungle",
        "-code = \"XAB\"", "+code = \"XAC\""}},
      {"an own genre's short name and styles",
       [](const Taxonomy& t) {
         // The list replaces the genre's styles: "xlt" is recognised as the existing XLT and XMN
         // is new. XLT's hidden flag is unset, so XAB.XLT stays in the hidden list and that line
         // is missing from the diff. The genre had no short name, so the new key goes below its
         // other keys, after styles.
         return t.update_genre("XAB", {{}, {}, " Sunday ", {}, std::vector<StyleEdit>{{"xlt", "Late", {}}, {"XMN", "Morning", {}}}, {}});
       },
       {"-styles = [{ code = \"XLT\", name = \"Late\" }]",
        "+styles = [{ code = \"XLT\", name = \"Late\" }, { code = \"XMN\", name = \"Morning\" }]", "+short = \"Sunday\""}},
      {"dropping an own genre's styles shows them again",
       [](const Taxonomy& t) { return t.update_genre("XAB", {{}, {}, {}, {}, std::vector<StyleEdit>{}, {}}); },
       {"-hidden = [\"DNB.JGL\", \"XAB.XLT\"]  # no jungle", "+hidden = [\"DNB.JGL\"]  # no jungle",
        "-styles = [{ code = \"XLT\", name = \"Late\" }]"}},
      {"hide a standard genre", [](const Taxonomy& t) { return t.update_genre("DNB", {{}, {}, {}, {}, {}, true}); },
       {"-hidden = [\"DNB.JGL\", \"XAB.XLT\"]  # no jungle", "+hidden = [\"DNB.JGL\", \"XAB.XLT\", \"DNB\"]  # no jungle"}},
      {"a style of my own under a standard genre, and jungle shown again",
       [](const Taxonomy& t) {
         // Starts from the full list, since leaving out a standard style is refused. Its false
         // flag for "jgl" is what removes DNB.JGL from the hidden list in this case.
         auto styles = dnb_styles();
         // A style added to a standard genre can't go into a styles list, as the file has no
         // [[genre]] table for DNB. It becomes a [[style]] table of its own that names its genre.
         styles.push_back({" xdb ", " Dubwise ", {}});
         // Code, name and family are sent along with the values the standard already has, "dnb"
         // counting as DNB. Fixed fields are refused only when they would change, so a form that
         // sends everything back still goes through.
         return t.update_genre("DNB", {"dnb", "Drum & Bass", {}, "Bass", styles, {}});
       },
       {"-hidden = [\"DNB.JGL\", \"XAB.XLT\"]  # no jungle", "+hidden = [\"XAB.XLT\"]  # no jungle", "+[[style]]",
        "+genre = \"DNB\"", "+code = \"XDB\"", "+name = \"Dubwise\"", "+"}},
      {"renaming my own style under a standard genre keeps its table",
       [](const Taxonomy& t) {
         // DKD comes with the standard and has to be listed to be kept. "xnw" matches the XNW of
         // k_file, so its table is edited in place: only the name line changes, and the comment
         // above the table and its position stay.
         return t.update_genre("IDC", {{}, {}, {}, {}, std::vector<StyleEdit>{{"DKD", "Dark Disco", {}}, {"xnw", "New Wave", {}}}, {}});
       },
       {"-name = \"Nu Wave\"", "+name = \"New Wave\""}},
      {"leaving out my own style under a standard genre removes it",
       [](const Taxonomy& t) { return t.update_genre("IDC", {{}, {}, {}, {}, std::vector<StyleEdit>{{"DKD", "Dark Disco", {}}}, {}}); },
       {"-# a style for Indie Dance", "-[[style]]", "-genre = \"IDC\"", "-code = \"XNW\"", "-name = \"Nu Wave\"", "-"}},
      {"delete an own genre and its hidden entries", [](const Taxonomy& t) { return t.delete_genre("XAB"); },
       {"-hidden = [\"DNB.JGL\", \"XAB.XLT\"]  # no jungle", "+hidden = [\"DNB.JGL\"]  # no jungle", "-# Sunday things",
        "-[[genre]]", "-code = \"XAB\"", "-name = \"Sunday Edits\"", "-family = \"Edits\"",
        "-styles = [{ code = \"XLT\", name = \"Late\" }]", "-"}},

      {"add a label with a key",
       [](const Taxonomy& t) { return t.add_label({" Scratch ", " Scratch ", " cuts ", "s", " With scratching. "}); },
       {"+[[label]]", "+tag = \"scratch\"", "+name = \"Scratch\"", "+group = \"cuts\"",
        "+description = \"With scratching.\"", "+", "+scratch = \"s\""}},
      {"a blank group, description and key write nothing",
       [](const Taxonomy& t) { return t.add_label({"x1", "X", " ", " ", "  "}); },
       {"+[[label]]", "+tag = \"x1\"", "+name = \"X\"", "+"}},
      {"a standard label's new key moves its line to the end",
       [](const Taxonomy& t) { return t.update_label("vocal", {{}, "Vocal", {}, " w ", {}}); },
       {"-vocal = \"v\"", "+vocal = \"w\""}},
      {"an empty key removes the shortcut", [](const Taxonomy& t) { return t.update_label("inst", {{}, {}, {}, "", {}}); },
       {"-inst = \"i\""}},
      {"renaming an own label takes its key along",
       [](const Taxonomy& t) { return t.update_label("dub", {" Dubs ", {}, {}, {}, {}}); },
       {"-tag = \"dub\"", "+tag = \"dubs\"", "-dub = \"d\"  # mine", "+dubs = \"d\"  # mine"}},
      {"an empty group removes it, a description is added",
       [](const Taxonomy& t) { return t.update_label("dub", {{}, {}, "", {}, " Dubby. "}); },
       {"-group = \"mix\"", "+description = \"Dubby.\""}},
      {"delete an own label and its key", [](const Taxonomy& t) { return t.delete_label("dub"); },
       {"-# dub label", "-[[label]]", "-tag = \"dub\"", "-name = \"Dub\"", "-group = \"mix\"", "-", "-# my own",
        "-dub = \"d\"  # mine"}},
  };
}

// Runs each edit against a real file and checks the three places where its result shows: the file,
// the returned taxonomy and the one it started from.
TEST(TaxonomyEdit, EachEditChangesOnlyItsLines) {
  // A failed EXPECT doesn't stop the loop, so one run reports all failing cases, each under its
  // name.
  for (const EditCase& c : edit_cases()) {
    SCOPED_TRACE(c.name);
    // A new folder and a new load for each case, as the edit below overwrites the file.
    Loaded loaded(k_file);
    const auto next = c.edit(*loaded.taxonomy);
    const std::string after = loaded.text();
    // Compares whole lines, so a lost comment, a moved table or changed spacing anywhere in the
    // file shows up as an extra entry.
    EXPECT_EQ(morvel_test::line_diff(k_file, after), c.diff);
    // What was saved is what a later load gives; the taxonomy in use is untouched.
    EXPECT_EQ(next->text(), after);
    // Compares the taxonomies by value: the edited one must equal one parsed from the saved file.
    // An edit that updated its result but wrote something else would fail here.
    EXPECT_EQ(*Taxonomy::load_or_seed(loaded.dir.path()), *next);
    EXPECT_EQ(loaded.taxonomy->text(), k_file);
    // The save goes through a temporary file beside the real one, and nothing of it may remain
    // after success.
    EXPECT_FALSE(std::filesystem::exists(loaded.dir / "taxonomy.toml.morvel-tmp"));
  }
}

// A preview has to give the result the real edit would give, without touching the disk. Running it
// over the same cases as the saving test keeps the two paths from drifting apart.
TEST(TaxonomyEdit, AnUnsavedCopyBuildsTheSameTaxonomyAndSavesNothing) {
  for (const EditCase& c : edit_cases()) {
    SCOPED_TRACE(c.name);
    Loaded loaded(k_file);
    const auto preview = c.edit(*loaded.taxonomy->unsaved());
    // Has to come before the next line, where the same edit runs on the loaded taxonomy and does
    // write the file.
    EXPECT_EQ(loaded.text(), k_file);
    EXPECT_EQ(*preview, *c.edit(*loaded.taxonomy));
  }
}

// One edit that must throw, with the kind and the full message expected.
struct RefusalCase {
  const char* name;
  Edit edit;
  // NotFound when the family, genre or label to change doesn't exist, Invalid when it exists or is
  // being added but a rule forbids the result.
  Kind kind;
  // Compared in full, not by its beginning, so a change of wording in the core has to be made here
  // too.
  std::string message;
};

std::vector<RefusalCase> refusal_cases() {
  // Changing the code, name, short name or family of a standard genre gives one and the same
  // message, whichever field was touched. It is called while the list is built, so each case holds
  // the finished string.
  const auto fixed = [](std::string code) {
    return code + " is an Halvex genre: its code, name and family are fixed. You can hide it, or add styles of your own.";
  };
  // The tag or code that picks what to change is matched exactly: "dnb", "DUB" and "#dub" find
  // nothing and are repeated as given in the message. Values inside an edit are normalised first,
  // so adding " dnb " collides with DNB and adding " DUB " with dub. Family names keep their case,
  // so "edits" isn't "Edits". The search clash arises because "90 XABC More" begins with "90 XAB",
  // the text a search for the other genre looks for.
  return {
      {"change a standard family", [](const Taxonomy& t) { return t.update_family(3, {"Home", {}, {}}); }, Kind::Invalid,
       "03 House is an Halvex family: it can't be changed"},
      {"delete a standard family", [](const Taxonomy& t) { return t.delete_family(3); }, Kind::Invalid,
       "03 House is an Halvex family: it can't be deleted"},
      {"no such family", [](const Taxonomy& t) { return t.update_family(7 * 11, {}); }, Kind::NotFound, "no family 77"},
      {"no such family to delete", [](const Taxonomy& t) { return t.delete_family(92); }, Kind::NotFound, "no family 92"},
      {"a family still in use", [](const Taxonomy& t) { return t.delete_family(90); }, Kind::Invalid,
       "XAB is still in Edits. Move or delete its genres first."},
      {"an own family numbered outside 90-99", [](const Taxonomy& t) { return t.add_family({"Late", 42, {}}); },
       Kind::Invalid, "family Late: your own families are numbered 90–99"},
      {"a family without a name", [](const Taxonomy& t) { return t.add_family({}); }, Kind::Invalid,
       "family 92 needs a name"},
      {"a genre code that exists", [](const Taxonomy& t) { return t.add_genre({" dnb ", "D", {}, "Bass", {}, {}}); },
       Kind::Invalid, "genre code DNB already exists"},
      {"a code change onto another genre", [](const Taxonomy& t) { return t.update_genre("XAB", {"HSE", {}, {}, {}, {}, {}}); },
       Kind::Invalid, "genre code HSE already exists"},
      {"an own genre in a family that does not exist",
       [](const Taxonomy& t) { return t.add_genre({"XAC", "Late", {}, "edits", {}, {}}); }, Kind::Invalid,
       "genre XAC: there's no family \"edits\""},
      {"a genre that adds an Album-search clash",
       [](const Taxonomy& t) { return t.add_genre({"XABC", "More", {}, "Edits", {}, {}}); }, Kind::Invalid,
       "Searching Album for \"90 XAB\" would also find \"90 XABC More\". Pick another code."},
      {"no such genre", [](const Taxonomy& t) { return t.update_genre("dnb", {}); }, Kind::NotFound,
       "no genre with code dnb"},
      {"rename a standard genre", [&](const Taxonomy& t) { return t.update_genre("DNB", {{}, "Drum and Bass", {}, {}, {}, {}}); },
       Kind::Invalid, fixed("DNB")},
      {"blank name of a standard genre", [&](const Taxonomy& t) { return t.update_genre("DNB", {{}, " ", {}, {}, {}, {}}); },
       Kind::Invalid, fixed("DNB")},
      {"a short name for a standard genre that has none",
       [&](const Taxonomy& t) { return t.update_genre("DNB", {{}, {}, "D&B", {}, {}, {}}); }, Kind::Invalid, fixed("DNB")},
      {"move a standard genre", [&](const Taxonomy& t) { return t.update_genre("DNB", {{}, {}, {}, "Edits", {}, {}}); },
       Kind::Invalid, fixed("DNB")},
      {"leave out a standard style",
       [](const Taxonomy& t) {
         auto styles = dnb_styles();
         // Drops Jungle, the last of the list. Its absence reads as a wish to remove the style,
         // and the message points to hiding instead.
         styles.pop_back();
         return t.update_genre("DNB", {{}, {}, {}, {}, styles, {}});
       },
       Kind::Invalid, "DNB.JGL is an Halvex style: it can't be removed, only hidden"},
      {"rename a standard style",
       [](const Taxonomy& t) {
         auto styles = dnb_styles();
         // Liquid is the first of the list. Its code stays LIQ, so it is still matched to the
         // standard's style and only the name differs.
         styles.front().name = "Liquid Funk";
         return t.update_genre("DNB", {{}, {}, {}, {}, styles, {}});
       },
       Kind::Invalid, "DNB.LIQ is an Halvex style: its name is fixed"},
      {"delete a standard genre", [](const Taxonomy& t) { return t.delete_genre("DNB"); }, Kind::Invalid,
       "DNB is an Halvex genre: it can't be deleted, only hidden"},
      {"delete a genre that does not exist", [](const Taxonomy& t) { return t.delete_genre("XZZ"); }, Kind::NotFound,
       "no genre with code XZZ"},

      {"add an own label twice", [](const Taxonomy& t) { return t.add_label({" DUB ", "Dub", {}, {}, {}}); },
       Kind::Invalid, "label dub already exists"},
      {"add a standard label", [](const Taxonomy& t) { return t.add_label({"Vocal", "Vocal", {}, {}, {}}); },
       Kind::Invalid, "#vocal is already one of the standard's labels"},
      {"a label without a tag", [](const Taxonomy& t) { return t.add_label({{}, "Nothing", {}, {}, {}}); }, Kind::Invalid,
       "label tag \"\" must be lowercase letters, digits, - or _ (it's written as #)"},
      {"a label without a name", [](const Taxonomy& t) { return t.add_label({"zz", {}, {}, {}, {}}); }, Kind::Invalid,
       "label zz needs a name"},
      {"a key another label has", [](const Taxonomy& t) { return t.add_label({"zz", "Z", {}, "v", {}}); }, Kind::Invalid,
       "labels vocal and zz both use the key \"v\""},
      {"a reserved key", [](const Taxonomy& t) { return t.update_label("vocal", {{}, {}, {}, "g", {}}); }, Kind::Invalid,
       "label vocal: key \"g\" is taken (G finds a genre, L likes a track)"},
      {"rename a standard label's name", [](const Taxonomy& t) { return t.update_label("vocal", {{}, "Voice", {}, {}, {}}); },
       Kind::Invalid, "#vocal is an Halvex label: only its key can change"},
      {"rename a standard label's tag", [](const Taxonomy& t) { return t.update_label("vocal", {"voice", {}, {}, {}, {}}); },
       Kind::Invalid, "#vocal is an Halvex label: only its key can change"},
      {"a group for a standard label without one",
       [](const Taxonomy& t) { return t.update_label("tool", {{}, {}, "", {}, {}}); }, Kind::Invalid,
       "#tool is an Halvex label: only its key can change"},
      {"rename onto another label", [](const Taxonomy& t) { return t.update_label("dub", {"inst", {}, {}, {}, {}}); },
       Kind::Invalid, "label inst already exists"},
      {"a tag in capitals", [](const Taxonomy& t) { return t.update_label("DUB", {}); }, Kind::NotFound, "no label DUB"},
      {"a tag with its #", [](const Taxonomy& t) { return t.delete_label("#dub"); }, Kind::NotFound, "no label #dub"},
      {"delete a standard label", [](const Taxonomy& t) { return t.delete_label("vocal"); }, Kind::Invalid,
       "#vocal is an Halvex label: it can't be deleted"},
  };
}

// A refusal must come before anything is written, so after each one the file, the loaded taxonomy
// and the folder are checked for traces.
TEST(TaxonomyEdit, RefusalsLeaveTheFileAsItWas) {
  for (const RefusalCase& c : refusal_cases()) {
    SCOPED_TRACE(c.name);
    Loaded loaded(k_file);
    // The real edit, and its preview on an unsaved copy, refused alike.
    for (const auto& taxonomy : {loaded.taxonomy->unsaved(), loaded.taxonomy}) {
      try {
        c.edit(*taxonomy);
        // Reached only if nothing was thrown. It records the failure and goes on, so the checks on
        // the file below still run and show whether the edit was also saved.
        ADD_FAILURE() << "the edit was made";
      } catch (const TaxonomyError& e) {
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
    // Checked after both attempts, against the same text the case started with.
    EXPECT_EQ(loaded.text(), k_file);
    EXPECT_EQ(loaded.taxonomy->text(), k_file);
    EXPECT_FALSE(std::filesystem::exists(loaded.dir / "taxonomy.toml.morvel-tmp"));
  }
}

}  // namespace taxonomy_edit_test
