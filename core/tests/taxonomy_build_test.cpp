// Building the merged taxonomy: the merge, every validation message, keys, hiding, privatize
// and the error type.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "morvel_core/taxonomy.hpp"

namespace taxonomy_build_test {

using namespace morvel_core::taxonomy;

// Checks how a user's own TOML text is merged with the built-in standard into one shared const
// Taxonomy, and which error is thrown when the text breaks a rule. Most tests go through the short
// builders here: one returns the merged result, another turns a refusal into its message so that
// it can be compared as a string. The small text helpers each write one table, and the tests chain
// these pieces, so their order in the string decides which table a following line belongs to. The
// later tests cover parallel use, error texts and privatize(), whose result is fed back into a
// build.
std::shared_ptr<const Taxonomy> build(std::string_view text) { return Taxonomy::build(text, "/cfg/taxonomy.toml"); }

// Returns the message of a refused build. A text that builds gives "(built)", so a missing refusal
// shows up as a plain string mismatch. The kind is only EXPECTed, so the message is still returned
// when the kind is wrong.
std::string build_error(std::string_view text) {
  try {
    build(text);
  } catch (const TaxonomyError& e) {
    EXPECT_EQ(e.kind(), TaxonomyError::Kind::Invalid);
    return e.what();
  }
  return "(built)";
}

// 90 is the lowest number allowed for one's own families. Genre cases start with this text because
// own_genre() names the family "Edits" by default, and a genre whose family doesn't exist is
// refused.
const std::string k_own_family = "[[family]]\nnumber = 90\nname = \"Edits\"\n";
const std::string k_controls = "texts can't contain control characters (such as tab or a new line)";

std::string own_genre(std::string_view code, std::string_view name = "Sunday", std::string_view family = "Edits") {
  return "[[genre]]\ncode = \"" + std::string(code) + "\"\nname = \"" + std::string(name) + "\"\nfamily = \"" +
         std::string(family) + "\"\n";
}

std::string own_label(std::string_view tag, std::string_view name = "Dub") {
  return "[[label]]\ntag = \"" + std::string(tag) + "\"\nname = \"" + std::string(name) + "\"\n";
}

TEST(TaxonomyBuild, EmptyAdditionsGiveTheStandard) {
  const auto t = build("");
  EXPECT_EQ(t->standard(), (Standard{"Halvex", "1.0.0-draft"}));
  ASSERT_EQ(t->energies().size(), 6u);
  // Level 0 stands for "not rated", so the six entries are this one and five real levels, with
  // "Opener" at index 1.
  EXPECT_EQ(t->energies()[0],
            (Energy{0, "Unrated", "Not rated yet. Its tag has no energy part.", std::nullopt, std::nullopt}));
  EXPECT_EQ(t->energies()[1].name, "Opener");
  EXPECT_EQ(t->families().size(), 12u);
  EXPECT_EQ(t->genres().size(), 56u);
  EXPECT_EQ(t->labels().size(), 19u);
  EXPECT_TRUE(t->aliases().empty());
  EXPECT_EQ(t->file(), "/cfg/taxonomy.toml");
  for (const Genre& g : t->genres()) EXPECT_FALSE(g.hidden || g.private_) << g.code;
  // Without a [keys] table the labels get the default keys. Collecting them by tag and comparing
  // whole maps also catches a key too many.
  std::map<std::string, std::string> keys;
  for (const Label& l : t->labels()) {
    if (l.key) keys[l.tag] = *l.key;
  }
  EXPECT_EQ(keys, default_keys());
  // Two separate builds of the same text compare equal by value, not by pointer.
  EXPECT_EQ(*build(""), *t);
  EXPECT_NE(t->genre("DNB"), nullptr);
  EXPECT_EQ(t->family_numbered(9)->name, "Bass");
  EXPECT_EQ(t->family_named("Bass")->number, 9);
}

TEST(TaxonomyBuild, AdditionsAreMergedAndMarkedAsOwn) {
  // The genre sets private, hidden, custom, deprecated and replaced_by itself, to show that the
  // merge takes none of them from the file.
  const std::string text = k_own_family +
                           "[[genre]]\ncode = \"XAB\"\nname = \"Sunday\"\nfamily = \"Edits\"\nprivate = false\n"
                           "hidden = true\ncustom = true\ndeprecated = true\nreplaced_by = \"DNB\"\n"
                           "styles = [{ code = \"XLT\", name = \"Late\", hidden = true }]\n"
                           "[[style]]\ngenre = \"IDC\"\ncode = \"XNW\"\nname = \"Nu Wave\"\n" +
                           own_label("dub") + "key = \"d\"\n" + "[aliases]\nOLD = \"XAB\"\n";
  const auto t = build(text);
  ASSERT_EQ(t->families().size(), 13u);
  EXPECT_TRUE(t->families().back().private_);
  const Genre& xab = t->genres().back();
  EXPECT_EQ(xab.code, "XAB");
  // The merge marks every added entry as private, even though the text says private = false.
  EXPECT_TRUE(xab.private_);
  // Hiding goes through the top-level hidden list, so hidden = true inside the entry has no
  // effect.
  EXPECT_FALSE(xab.hidden || xab.custom || xab.deprecated);
  EXPECT_FALSE(xab.replaced_by);
  // The inline style follows the same rule: it is marked as own (true) and its hidden = true is
  // dropped (false).
  EXPECT_EQ(xab.styles, (std::vector<Style>{{"XLT", "Late", true, false}}));
  // A [[style]] for a standard genre is appended after the styles the standard already gives it.
  EXPECT_EQ(t->genre("IDC")->styles.back(), (Style{"XNW", "Nu Wave", true, false}));
  const Label& dub = t->labels().back();
  EXPECT_TRUE(dub.private_);
  EXPECT_FALSE(dub.key);  // keys come only from [keys]; the default table names no own label
  // The text has no [keys] table, so the standard's labels keep their default keys although an own
  // label was added.
  EXPECT_EQ(*t->label("vocal")->key, "v");
  EXPECT_EQ(t->aliases().at("OLD"), "XAB");
  // The source text is kept exactly as given, next to the merged data.
  EXPECT_EQ(t->text(), text);
  EXPECT_EQ(*build(text), *t);
}

TEST(TaxonomyBuild, KeysTableRules) {
  // A [keys] table replaces the default table as a whole instead of being laid over it, so an
  // empty one leaves every label without a key.
  const auto none = build("[keys]\n");
  for (const Label& l : none->labels()) EXPECT_FALSE(l.key) << l.tag;
  // An empty string means "no key". A label the table doesn't name gets none either, so tool loses
  // its default "t" here.
  const auto blank = build("[keys]\nvocal = \"\"\ninst = \"i\"\n");
  EXPECT_FALSE(blank->label("vocal")->key);
  EXPECT_EQ(*blank->label("inst")->key, "i");
  EXPECT_FALSE(blank->label("tool")->key);
  const auto own = build(own_label("dub") + "[keys]\ndub = \"d\"\n");
  EXPECT_EQ(*own->label("dub")->key, "d");
  // The inline form is read like the [keys] header form.
  EXPECT_EQ(*build("keys = { vocal = \"q\" }")->label("vocal")->key, "q");
}

TEST(TaxonomyBuild, HiddenEntries) {
  // Listing an entry twice is allowed. A style entry hides only that style: its genre and the next
  // style stay visible.
  const auto style = build("hidden = [\"DNB.LIQ\", \"DNB.LIQ\"]");
  EXPECT_FALSE(style->genre("DNB")->hidden);
  EXPECT_TRUE(style->genre("DNB")->styles[0].hidden);
  EXPECT_FALSE(style->genre("DNB")->styles[1].hidden);
  // Hiding a genre sets the flag on the genre alone. Its styles keep their own flags, so code that
  // wants to know whether a style is shown has to look at both.
  const auto genre = build("hidden = [\"DNB\"]");
  EXPECT_TRUE(genre->genre("DNB")->hidden);
  for (const Style& s : genre->genre("DNB")->styles) EXPECT_FALSE(s.hidden);
  // hidden has to come before the first table header, or TOML would read it as a field of that
  // table. Its entries are looked up after the merge, so they may name own genres and styles
  // defined further down.
  const auto own = build("hidden = [\"XAB\", \"XAB.XLT\"]\n" + k_own_family + own_genre("XAB") +
                         "styles = [{ code = \"XLT\", name = \"Late\" }]\n");
  EXPECT_TRUE(own->genre("XAB")->hidden);
  EXPECT_TRUE(own->genre("XAB")->styles[0].hidden);
}

TEST(TaxonomyBuild, RefusalsWithTheirMessages) {
  struct Case {
    std::string text;
    std::string message;
  };
  // One character over the limit: a tag of 24 is accepted in AcceptedEdgeValues, 25 is refused.
  const std::string long_tag(25, 'a');
  // Each text gives one message, and the pairs also pin the order of the checks: family 50 with an
  // empty name is refused for its number, which is why that message reads "family :". 89 and 100
  // lie just outside the allowed range, and "house" shows that family names are matched by case.
  // For the clashing key the message names vocal before inst although the text lists inst first.
  const Case cases[] = {
      {"energy = 1", "this is a taxonomy from before Halvex"},
      {"[[energy]]\nlevel = 1\n", "this is a taxonomy from before Halvex"},
      {"[energy]\n", "this is a taxonomy from before Halvex"},
      {"[[family]]\nnumber = 89\nname = \"Low\"\n", "family Low: your own families are numbered 90\u201399"},
      {"[[family]]\nnumber = 100\nname = \"High\"\n", "family High: your own families are numbered 90\u201399"},
      {"[[family]]\nnumber = 91\nname = \"  \"\n", "family 91 needs a name"},
      {"[[family]]\nnumber = 50\nname = \"\"\n", "family : your own families are numbered 90\u201399"},
      {k_own_family + k_own_family, "family number 90 is used twice"},
      {"[[family]]\nnumber = 90\nname = \"House\"\n", "family House is defined twice"},
      {k_own_family + own_genre("XAB", "Sunday", "house"), "genre XAB: there's no family \"house\""},
      {k_own_family + own_genre("xab"),
       "genre code \"xab\": your own codes are X and 1\u20133 capital letters or digits, like XAB"},
      {k_own_family + own_genre("XABCD"),
       "genre code \"XABCD\": your own codes are X and 1\u20133 capital letters or digits, like XAB"},
      {k_own_family + own_genre("X"),
       "genre code \"X\": your own codes are X and 1\u20133 capital letters or digits, like XAB"},
      {k_own_family + own_genre("X-B"),
       "genre code \"X-B\": your own codes are X and 1\u20133 capital letters or digits, like XAB"},
      {k_own_family + own_genre("DNB"),
       "genre code \"DNB\": your own codes are X and 1\u20133 capital letters or digits, like XAB"},
      {k_own_family + own_genre("XAB", " "), "genre XAB needs a name"},
      {k_own_family + own_genre("XAB", "Sun (day)"),
       "genre XAB: names can't contain brackets (only a style's name is in brackets)"},
      {"[[genre]]\ncode = \"XAB\"\nname = \"Sunday\"\n", "genre XAB needs a family"},
      {k_own_family + own_genre("XAB") + own_genre("XAB"), "genre code XAB is used twice"},
      {k_own_family + own_genre("XAB") + "styles = [{ code = \"XLT\", name = \"Late\" }, { code = \"XLT\", name = \"L\" }]",
       "style XAB.XLT is listed twice"},
      {k_own_family + own_genre("XAB") + "styles = [{ code = \"LT\", name = \"Late\" }]",
       "style code \"XAB.LT\": your own codes are X and 1\u20133 capital letters or digits, like XAB"},
      {"[[style]]\ngenre = \"IDC\"\ncode = \"XNW\"\nname = \"Nu Wave\"\n"
       "[[style]]\ngenre = \"IDC\"\ncode = \"XNW\"\nname = \"Other\"\n",
       "style IDC.XNW is listed twice"},
      {"[[style]]\ngenre = \"DNB\"\ncode = \"LIQ\"\nname = \"Liquid 2\"\n",
       "style code \"DNB.LIQ\": your own codes are X and 1\u20133 capital letters or digits, like XAB"},
      {"[[style]]\ngenre = \"IDC\"\ncode = \"XNW\"\nname = \" \"\n", "style IDC.XNW needs a name"},
      {"[[style]]\ngenre = \"IDC\"\ncode = \"XNW\"\nname = \"Nu (Wave)\"\n",
       "style IDC.XNW: names can't contain brackets"},
      {k_own_family + own_genre("XAB") + "[[style]]\ngenre = \"XAB\"\ncode = \"XNW\"\nname = \"Nu Wave\"\n",
       "style XAB.XNW: there's no standard genre XAB"},
      {"hidden = [\"DNB.XYZ\"]", "hidden: there's no genre or style DNB.XYZ"},
      {"hidden = [\"ZZZ\"]", "hidden: there's no genre or style ZZZ"},
      {"[keys]\nnope = \"n\"\n", "keys: there's no label nope"},
      {"[keys]\ninst = \"v\"\nvocal = \"v\"\n", "labels vocal and inst both use the key \"v\""},
      {"[keys]\nvocal = \"G\"\n", "label vocal: key \"G\" must be one lowercase letter"},
      {"[keys]\nvocal = \"vv\"\n", "label vocal: key \"vv\" must be one lowercase letter"},
      {"[keys]\nvocal = \"g\"\n", "label vocal: key \"g\" is taken (G finds a genre, L likes a track)"},
      {own_label("vocal"), "label vocal is already one of the standard's"},
      {own_label("dub") + own_label("dub"), "label dub is defined twice"},
      {own_label("-dub"), "label tag \"-dub\" must be lowercase letters, digits, - or _ (it's written as #-dub)"},
      {own_label("Dub"), "label tag \"Dub\" must be lowercase letters, digits, - or _ (it's written as #Dub)"},
      {own_label(long_tag), "label tag \"" + long_tag + "\" must be lowercase letters, digits, - or _ (it's written as #" +
                                long_tag + ")"},
      {own_label("dub", ""), "label dub needs a name"},
      // Control characters (C0, tab included, and DEL) in any text of one's own entries.
      {"[[family]]\nnumber = 90\nname = \"Ed\\u001Bits\"\n", "family 90: " + k_controls},
      {k_own_family + "bpm = \"120\\t130\"\n", "family 90: " + k_controls},
      {k_own_family + own_genre("XAB", "Sun\\u0007day"), "genre XAB: " + k_controls},
      {k_own_family + own_genre("XAB") + "short = \"S\\nE\"\n", "genre XAB: " + k_controls},
      {k_own_family + own_genre("XAB") + "styles = [{ code = \"XLT\", name = \"La\\u007Fte\" }]",
       "style XAB.XLT: " + k_controls},
      {"[[style]]\ngenre = \"IDC\"\ncode = \"XNW\"\nname = \"Nu\\tWave\"\n", "style IDC.XNW: " + k_controls},
      {own_label("dub", "D\\u0000ub"), "label dub: " + k_controls},
      {own_label("dub") + "group = \"g\\rx\"\n", "label dub: " + k_controls},
      {own_label("dub") + "description = \"one\\u0001two\"\n", "label dub: " + k_controls},
  };
  // The whole message is compared, not a part of it, so any change of wording has to be made here
  // too. The text is printed on a mismatch, since the cases have no names.
  for (const Case& c : cases) EXPECT_EQ(build_error(c.text), c.message) << c.text;
}

TEST(TaxonomyBuild, AcceptedEdgeValues) {
  // The shortest and longest codes allowed: X followed by one and by three characters.
  for (const char* code : {"X1", "XA9Z"}) EXPECT_NO_THROW(build(k_own_family + own_genre(code))) << code;
  // An own genre may join a standard family. The own family in the text is then simply left
  // without genres.
  EXPECT_NO_THROW(build(k_own_family + own_genre("XAB", "Sunday", "House")));
  EXPECT_NO_THROW(build("[x]\nenergy = 1\n"));  // not a top-level key
  EXPECT_TRUE(is_pre_standard("[[energy]]\nlevel = 1\n"));
  EXPECT_FALSE(is_pre_standard("[x]\nenergy = 1\n"));
  EXPECT_FALSE(is_pre_standard("energy = "));  // not TOML: the build reports the syntax error
  // Style codes have to be unique only within their genre, so XNW may stand under both IDC and
  // DNB.
  EXPECT_NO_THROW(build("[[style]]\ngenre = \"IDC\"\ncode = \"XNW\"\nname = \"Nu Wave\"\n"
                        "[[style]]\ngenre = \"DNB\"\ncode = \"XNW\"\nname = \"Nu Wave\"\n"));
  // Only a leading hyphen is refused: a hyphen at the end and a digit at the start are fine, and
  // 24 characters is the longest tag.
  EXPECT_NO_THROW(build(own_label(std::string(24, 'a')) + own_label("dub-") + own_label("9_x")));
}

TEST(TaxonomyBuild, BuildsRunSideBySide) {
  const std::string text = "hidden = [\"DNB\"]\n" + k_own_family + own_genre("XAB");
  // The vector gets its full size before any thread starts and is never resized, so each thread
  // can write its own element without a lock.
  std::vector<std::shared_ptr<const Taxonomy>> built(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < built.size(); ++i) {
    // i is captured by value because the loop goes on changing it while the threads run. text is
    // shared by reference, but only read.
    threads.emplace_back([&built, &text, i] {
      try {
        built[i] = Taxonomy::parse(text, "/cfg/taxonomy.toml");
      } catch (const TaxonomyError&) {
        built[i] = nullptr;
      }
    });
  }
  // All threads have to be joined before the results are read. Destroying a thread that is still
  // joinable would also end the program.
  for (auto& t : threads) t.join();
  // The first result is dereferenced below and is the one the others are compared with, so the
  // test stops here if it's missing.
  ASSERT_NE(built[0], nullptr);
  EXPECT_TRUE(built[0]->genre("DNB")->hidden);
  for (const auto& t : built) {
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(*t, *built[0]);
  }
}

TEST(TaxonomyBuild, ReaderFailuresNameLineAndColumn) {
  const std::string syntax = build_error("hidden = [\n");
  // For broken syntax only the presence of a position is checked, not the rest of the message.
  EXPECT_NE(syntax.find("at line"), std::string::npos) << syntax;
  // A missing field has no place of its own, so the position is that of the table's header. The
  // index in genre[0] counts from zero.
  EXPECT_EQ(build_error("[[genre]]\nname = \"x\"\n"), "missing field `code` in `genre[0]` at line 1, column 1");
}

TEST(TaxonomyBuild, ParseNamesTheFileAndLeavesTheStandardAlone) {
  try {
    Taxonomy::parse("[[family]]\nnumber = 90\n", "/cfg/taxonomy.toml");
    FAIL() << "parsed";
  } catch (const TaxonomyError& e) {
    // build() reports the same kind of failure as Invalid with the bare message. parse() reports
    // it as Parse and puts the file's path in front.
    EXPECT_EQ(e.kind(), TaxonomyError::Kind::Parse);
    EXPECT_EQ(e.file(), "/cfg/taxonomy.toml");
    EXPECT_STREQ(e.what(), "/cfg/taxonomy.toml: missing field `name` in `family[0]` at line 1, column 1");
  }
  EXPECT_THROW(Taxonomy::parse("not toml at all", "/cfg/taxonomy.toml"), TaxonomyError);
  // The standard's own data still has 56 genres after these calls, so neither a failed nor a
  // successful parse adds to it.
  EXPECT_EQ(standard().genre.size(), 56u);
  EXPECT_EQ(Taxonomy::parse("", "/cfg/taxonomy.toml")->genres().size(), 56u);
}

TEST(TaxonomyError, DisplayTexts) {
  const auto enoent = std::make_error_code(std::errc::no_such_file_or_directory);
  // The system's part of the text differs between platforms, so it is taken from the same error
  // code instead of being written out.
  EXPECT_EQ(std::string(TaxonomyError::read("/c/taxonomy.toml", enoent).what()),
            "/c/taxonomy.toml: can't read it: " + enoent.message());
  EXPECT_STREQ(TaxonomyError::parse("/c/taxonomy.toml", "bad").what(), "/c/taxonomy.toml: bad");
  EXPECT_STREQ(TaxonomyError::invalid("no way").what(), "no way");
  EXPECT_STREQ(TaxonomyError::not_found("no label x").what(), "no label x");
  EXPECT_EQ(std::string(TaxonomyError::write("/c/taxonomy.toml", enoent).what()),
            "can't save /c/taxonomy.toml: " + enoent.message());
  // write() also takes a plain text as its reason, for failures that have no error code.
  EXPECT_EQ(TaxonomyError::write("/c/t", "disk full").kind(), TaxonomyError::Kind::Write);
  EXPECT_EQ(TaxonomyError::parse("/c/t", "m").debug(), "Parse { file: \"/c/t\", message: \"m\" }");
}

TEST(Privatize, Candidates) {
  struct Case {
    std::string code;
    std::set<std::string> taken;
    std::string expected;
  };
  // Takes the plain form and every form with one digit: XDNB and XDN1 to XDN9.
  std::set<std::string> dnb_numbered{"XDNB"};
  for (int n = 1; n <= 9; ++n) dnb_numbered.insert("XDN" + std::to_string(n));
  // Adds XD10 to XD99, so all 100 candidates for DNB are taken.
  std::set<std::string> everything = dnb_numbered;
  for (int n = 10; n <= 99; ++n) everything.insert("XD" + std::to_string(n));
  // The code is put in capitals, stripped to letters and digits, and its first three go behind an
  // X: "Deep House" gives XDEE. A free code that already has the form is kept, as with xab. When
  // the result is taken, a number replaces as much of the end as needed to stay within four
  // characters: XDN1, then XD10, while the short XA has room and becomes XA1. When everything is
  // taken the plain XDNB comes back, so the result can still be a code in use.
  const Case cases[] = {
      {"DNB", {}, "XDNB"},
      {"DNB", {"XDNB"}, "XDN1"},
      {"DNB", dnb_numbered, "XD10"},
      {"DNB", everything, "XDNB"},
      {"Deep House", {}, "XDEE"},
      {"X-1", {}, "X1"},
      {"xab", {}, "XAB"},
      {"XAB", {"XAB"}, "XXAB"},
      {"A", {"XA"}, "XA1"},
      // No letter or digit: "X" alone is never a valid code, so the numbered forms come first.
      {"", {}, "X1"},
      {"-+-", {"X1", "X2"}, "X3"},
  };
  for (const Case& c : cases) {
    const std::string got = privatize(c.code, [&](std::string_view cand) { return c.taken.contains(std::string(cand)); });
    EXPECT_EQ(got, c.expected) << c.code;
  }
  // Every result of a code without letters or digits builds as an own genre.
  const std::string code = privatize("&&", [](std::string_view) { return false; });
  EXPECT_NO_THROW(build(k_own_family + own_genre(code))) << code;
}

}  // namespace taxonomy_build_test
