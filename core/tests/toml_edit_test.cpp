/*
 * Drives the TOML editor from text to text. A typical test parses a text into a Document, takes a
 * table, an array of tables or a value from it, edits through that handle and compares the printed
 * result with the expected text. Handles write through to their Document, so several of them can
 * be used on it in turn and the Document printed after each edit. Many tests start from one shared
 * sample configuration, and two helpers derive its variants, so a change to the sample reaches the
 * expected texts of those tests too.
 */
#include "morvel_core/toml_edit.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <toml++/toml.h>

namespace te = morvel_core::toml_edit;
using te::Document;
using te::Value;

namespace toml_edit_test {

// A hand-edited configuration file with most of what people write.
const std::string config_text = R"(# Tavernel settings
# (edited by hand)

[server]
bind = "127.0.0.1:8686"   # loopback only

[auth]
mode = "tailscale"
# who may use it
allowed_logins = [
  "dj@example.com",   # me
  'guest@example.com',
]

[tailscale]
hostname = "morvel"    # reach it at morvel.<tailnet>

# The Inbox
[[folder]]
name = "Inbox"
role = "inbox"
path = "~/Downloads/Music"
ignore = ["**/*.part", "**/.*"]
settle_seconds = 60

# Where kept tracks go
[[folder]]
name = "Library"
role = "library"
path = "~/Music/Library"
settle_seconds = 10
[folder.extra]
note = """
Two lines,
with "quotes" and a \
   continued line."""

[inbox]
keep_to = "Library"
batch_format = "%Y%m%d"
)";

// The input must have bare line feeds: a text that already had CRLF would come out with two
// carriage returns before the line feed.
std::string crlf(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The text with one line replaced: tests compare whole files, so any other change shows.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // The first match is the one replaced, so the searched text has to be long enough to be unique;
  // settle_seconds alone occurs twice in the sample. A text that is not found is reported with
  // EXPECT, because ASSERT cannot be used in a function that returns a value.
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(TomlEditParse, PrintsEveryLayoutBackByteForByte) {
  // The byte order mark stands in a literal of its own, since the a after it would be read as a
  // further hex digit. Among the odder layouts are 3.14 as a dotted key of two parts, a closing
  // delimiter with quotes right before it, and [x] defined after [x.y.z].
  const std::vector<std::string> texts = {
      "",
      "\n\n",
      "# only a comment",
      "a = 1",
      "\xEF\xBB\xBF" "a = 1\n",
      config_text,
      crlf(config_text),
      "  indented = true\t# tab before comment\n\t[ spaced . \"quoted key\" ]  # header comment\n  x=1\n",
      "\"quoted\" = 1\n'literal key' = 2\n\"\" = 3\na.\"b.c\" . d = 4\n3.14 = \"pi\"\n",
      "ints = [0xDEAD_BEEF, 0o755, 0b1010, -17, +5, 1_000]\nfloats = [1.5, -0.0, 6.02e23, inf, -inf, nan, 1E-3]\n",
      "dates = [1979-05-27T07:32:00Z, 1979-05-27 07:32:00.999-07:00, 1979-05-27, 07:32:00]\nd = 1979-05-27 00:32:00\n",
      "s1 = \"\"\"\"quoted\" \"\"\"\"\ns2 = '''''x'' '''''\ns3 = \"\"\"\r\nline\r\n\"\"\"\ns4 = '''\n'''\n",
      "nested = [[1, 2], [\"a\", [true]], [], [ ] ]\nempty = {}\ninl = { a = 1, b.c = { d = \"x\" }, \"q k\" = [1,2] }\n",
      "arr = [ # why\n  1, # one\n\n  # before two\n  2\n  ,3,\n]  # after\n",
      "[[a]]\nx = 1\n[[a.b]]\ny = 2\n[a.c]\nz = 3\n[[a]]\n[[a.b]]\n\n[x.y.z]\n[x]\nw = 1\n",
      "k = \"v\"  # no newline at the end",
      "k = \"v\"\r\n# crlf without newline at the end",
      "a = 1\n\n\n# trailing comments\n\n",
      "emoji = \"\xF0\x9F\x8E\xA7 \\u00e9 \\U0001F3A7\"\n",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Document::parse(text).print(), text);
  }
}

TEST(TomlEditParse, RefusesTextThatIsNotTomlWithLineAndColumn) {
  const struct {
    std::string text;
    std::size_t line;
  } cases[] = {
      {"a = 1\nb = \n", 2},
      {"a = 1\na = 2\n", 2},           // a key defined twice
      {"[t]\nx = 1\n[t]\n", 3},        // a table defined twice
      {"s = \"open\n", 1},
      {"a = [1, 2\n", 1},      // toml++ points at the array
      {"a = 1 b = 2\n", 1},
      {"a = \"\xff\"\n", 1},           // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      (void)Document::parse(c.text);
      // A plain try block is used because the fields of the error are looked at. ADD_FAILURE does
      // not leave the test, so the remaining cases still run when one text is wrongly accepted.
      ADD_FAILURE() << "accepted";
    } catch (const te::ParseError& e) {
      EXPECT_EQ(e.line(), c.line);
      // Columns count from 1; the exact column is left open here, while the line is pinned.
      EXPECT_GE(e.column(), 1U);
      EXPECT_THAT(e.what(), testing::HasSubstr(" at line " + std::to_string(c.line) + ", column "));
    }
  }
  // Two ways to ask the same question: check hands back an optional error, empty for valid text,
  // and require_valid throws.
  EXPECT_EQ(te::check("a = 1\n"), std::nullopt);
  EXPECT_THROW(te::require_valid("= 1"), te::ParseError);
}

TEST(TomlEditParse, DecodesValues) {
  auto doc = Document::parse(
      "s = \"tab\\there \\\"q\\\" \\u00e9\"\nlit = 'C:\\path'\n"
      "ml = \"\"\"\n  a \\\n    b\"\"\"\nmll = '''\nraw \\n'''\n"
      "hex = 0xff\nneg = -9_223_372_036_854_775_808\nyes = true\nf = 2.5\n"
      "list = [\"a\", 1, 'b']\nt = { hard = \"H\", deep.er = 2 }\n"
      "[server]\nbind = \"x\"\n[tab.sub]\nk = 'v'\n");
  const auto root = doc.root();
  // The escape for U+00E9 must come out as its two UTF-8 bytes, C3 A9.
  EXPECT_EQ(*root.get("s")->as_string(), "tab\there \"q\" \xC3\xA9");
  EXPECT_EQ(*root.get("lit")->as_string(), "C:\\path");
  // The line end right after the opening quotes is dropped, and the backslash at the end of the
  // line takes the line end and the indent after it. What is left is two spaces, "a " and "b".
  EXPECT_EQ(*root.get("ml")->as_string(), "  a b");
  // A literal string drops the first line end as well, but keeps the backslash and the n as two
  // characters.
  EXPECT_EQ(*root.get("mll")->as_string(), "raw \\n");
  EXPECT_EQ(root.get("hex")->as_integer(), 255);
  // The smallest 64-bit integer cannot be read as a positive number and then negated, because
  // 9223372036854775808 does not fit; the sign has to take part in the conversion.
  EXPECT_EQ(root.get("neg")->as_integer(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(root.get("yes")->as_bool(), true);
  EXPECT_EQ(root.get("f")->as_float(), 2.5);
  // No conversion between number kinds: a float asked for as an integer gives nothing, not 2.
  EXPECT_EQ(root.get("f")->as_integer(), std::nullopt);
  // The integer between the two strings is passed over; it is neither converted nor an error.
  EXPECT_EQ(root.get("list")->string_items(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*root.get("t")->get("hard")->as_string(), "H");
  // keys lists the plain members and leaves out the dotted deep.er, which find still reaches part
  // by part on the next line.
  EXPECT_EQ(root.get("t")->keys(), (std::vector<std::string>{"hard"}));
  EXPECT_EQ(doc.find({"t", "deep", "er"})->as_integer(), 2);
  EXPECT_EQ(*doc.find({"server", "bind"})->as_string(), "x");
  EXPECT_EQ(*doc.find({"tab", "sub", "k"})->as_string(), "v");
  // A path that leads nowhere gives a null pointer, not an exception.
  EXPECT_EQ(doc.find({"tab", "nope"}), nullptr);
  EXPECT_EQ(doc.kind("server"), te::ItemKind::Table);
  // tab has no header of its own and exists through [tab.sub], which is what sets it apart from
  // server.
  EXPECT_EQ(doc.kind("tab"), te::ItemKind::ImplicitTable);
  EXPECT_EQ(doc.kind("t"), te::ItemKind::Value);
  EXPECT_EQ(doc.kind("nothing"), te::ItemKind::None);
}

TEST(TomlEditSet, ReplacesOnlyTheValueAndKeepsItsDecoration) {
  auto doc = Document::parse(config_text);
  auto tailscale = doc.table("tailscale");
  ASSERT_TRUE(tailscale);
  // The suffix runs from the end of the value to the end of the line, spaces included and the line
  // end left out. A set without a Decor must carry it over unchanged.
  EXPECT_EQ(tailscale->decor("hostname")->suffix, "    # reach it at morvel.<tailnet>");
  tailscale->set("hostname", Value("tavernel"));
  EXPECT_EQ(doc.print_checked(), replaced(config_text, "hostname = \"morvel\"", "hostname = \"tavernel\""));

  // A multi-line array is written anew on one line; the comment after its bracket stays.
  auto auth = doc.table("auth");
  // The comment beside the first address lies inside the array and so goes with the old value.
  // What follows the closing bracket belongs to the key's decoration and is kept.
  auth->set("allowed_logins", Value::strings({"dj@example.com", "new@example.com"}));
  // The hostname edit is still in the document, so the expected text needs both replacements.
  const std::string expected = replaced(
      replaced(config_text, "hostname = \"morvel\"", "hostname = \"tavernel\""),
      "allowed_logins = [\n  \"dj@example.com\",   # me\n  'guest@example.com',\n]",
      "allowed_logins = [\"dj@example.com\", \"new@example.com\"]");
  EXPECT_EQ(doc.print_checked(), expected);
}

TEST(TomlEditSet, ExplicitDecorationReplacesTheOldOne) {
  auto doc = Document::parse("[t]\nk = 1  # one\n");
  // The prefix is the text between the equals sign and the value: two spaces here, where a plain
  // set writes one.
  doc.table("t")->set("k", Value(2), te::Decor{"  ", "  # two"});
  EXPECT_EQ(doc.print(), "[t]\nk =  2  # two\n");
  // A suffix with a line end could open a table, and a prefix that is not white space would become
  // part of the value. Both are refused, and the print below shows that the refused calls left the
  // document as it was.
  EXPECT_THROW(doc.table("t")->set("k", Value(3), te::Decor{" ", "\n[x]"}), te::EditError);
  EXPECT_THROW(doc.table("t")->set("k", Value(3), te::Decor{"x", ""}), te::EditError);
  EXPECT_EQ(doc.print(), "[t]\nk =  2  # two\n");
}

TEST(TomlEditSet, AddsAMissingKeyAfterTheTablesLastKey) {
  const std::string text = "[a]\n  x = 1 # c\n\n# about b\n[b]\ny = 2\n";
  auto doc = Document::parse(text);
  // The new line copies the two-space indent of x and goes directly under it. The blank line and
  // the comment after it belong to [b] and must stay with that header.
  doc.table("a")->set("new key", Value(true));
  doc.table("b")->set("z", Value("s"));
  EXPECT_EQ(doc.print_checked(), "[a]\n  x = 1 # c\n  \"new key\" = true\n\n# about b\n[b]\ny = 2\nz = \"s\"\n");
}

TEST(TomlEditSet, ReplacesWhateverTheKeyHeld) {
  auto doc = Document::parse("[auth]\nmode = \"none\"\nlogins.a = 1\n\n[auth.sub]\nk = 1\n\n[other]\nq = 1\n");
  auto auth = doc.table("auth");
  // The dotted logins.a and the table [auth.sub] have to go when their names get plain values, or
  // the names would be defined twice, which TOML forbids. The new sub is written among auth's own
  // lines, since after [auth.sub] it would belong to another table.
  auth->set("logins", Value::strings({"x"}));
  auth->set("sub", Value(5));
  EXPECT_EQ(doc.print_checked(), "[auth]\nmode = \"none\"\nlogins = [\"x\"]\nsub = 5\n\n[other]\nq = 1\n");
}

TEST(TomlEditSet, ValuesAndKeysCannotInjectAnything) {
  // Each value would break the text in its own way if written raw. The first would close its
  // string and add a second mode line.
  const std::vector<std::string> values = {
      "x\"\nmode = \"none",
      "a\\\"b",
      "\"\"\"",
      "'''",
      "line\r\nnext",
      "ctl \x01\x1f\x7f\b\f\t end",
      "# not a comment",
      "] [x]",
      "caf\xC3\xA9 \xF0\x9F\x8E\xA7",
      "",
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v);
    auto doc = Document::parse("[auth]\nmode = \"tailscale\"\n");
    doc.table("auth")->set("allowed_logins", Value::strings({v}));
    // The same text is used as a key as well as a value, so key quoting meets the same characters.
    doc.table("auth")->set(v, Value(v));
    const auto text = doc.print_checked();
    // The result is read with toml++ directly, so a mistake shared by the editor's writing and
    // reading would still show.
    const auto table = toml::parse(text);
    EXPECT_EQ(table["auth"]["mode"].value<std::string>(), "tailscale");
    EXPECT_EQ(table["auth"]["allowed_logins"][0].value<std::string>(), v);
    EXPECT_EQ(table["auth"][v].value<std::string>(), v);
    // mode, allowed_logins and the key v make three. Text that escaped from its quotes would add a
    // key here or a table at the top, and the two counts notice either.
    EXPECT_EQ(table["auth"].as_table()->size(), v == "mode" ? 2U : 3U);
    EXPECT_EQ(table.size(), 1U);
  }
  EXPECT_EQ(te::render_key("bare_key-1"), "bare_key-1");
  // Without quotes the dot would make a dotted key of two parts. An empty key is allowed in TOML
  // only in quotes.
  EXPECT_EQ(te::render_key("a.b"), "\"a.b\"");
  EXPECT_EQ(te::render_key(""), "\"\"");
  EXPECT_EQ(te::quote_string("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");

  auto doc = Document::parse("a = 1\n");
  // Bytes that are not UTF-8 are refused at the set itself, in a value and in a key, before the
  // document changes.
  EXPECT_THROW(doc.root().set("a", Value(std::string("\xff"))), te::EditError);
  EXPECT_THROW(doc.root().set("\xc3", Value(1)), te::EditError);
  EXPECT_EQ(doc.print(), "a = 1\n");
}

TEST(TomlEditRemove, TakesTheCommentsAboveAlong) {
  auto doc = Document::parse(config_text);
  EXPECT_TRUE(doc.table("auth")->remove("allowed_logins"));
  // The second call finds nothing and says so with false instead of throwing.
  EXPECT_FALSE(doc.table("auth")->remove("allowed_logins"));
  EXPECT_EQ(doc.print_checked(),
            replaced(config_text,
                     "# who may use it\nallowed_logins = [\n  \"dj@example.com\",   # me\n  'guest@example.com',\n]\n",
                     ""));
  EXPECT_TRUE(doc.remove("tailscale"));
  EXPECT_EQ(doc.kind("tailscale"), te::ItemKind::None);
  EXPECT_THAT(doc.print_checked(), testing::Not(testing::HasSubstr("hostname")));
}

TEST(TomlEditTables, AddTableAtTheEnd) {
  {
    // In an empty document the header comes first, with no blank line put before it.
    auto doc = Document::parse("");
    doc.add_table("auth").set("allowed_logins", Value::strings({}));
    EXPECT_EQ(doc.print_checked(), "[auth]\nallowed_logins = []\n");
  }
  {
    auto doc = Document::parse("a = 1\n# closing words\n");
    doc.add_table("keys").set("vocal", Value("v"));
    EXPECT_EQ(doc.print_checked(), "a = 1\n# closing words\n\n[keys]\nvocal = \"v\"\n");
    // New comments above a new table do not replace the file's closing comments.
    doc.add_table("more").set_leading("\n# more\n");
    // A root key has to stand before the first header, or it would belong to that table. It goes
    // under a, above the closing comment.
    doc.root().set("b", Value(2));
    EXPECT_EQ(doc.print_checked(), "a = 1\nb = 2\n# closing words\n\n[keys]\nvocal = \"v\"\n\n# more\n[more]\n");
  }
  {
    // The text ends in the middle of a line and uses CRLF. Adding a table must first end that
    // line, and the line feeds given to set_leading are written as CRLF too. DNB.X is quoted
    // because set takes one key, not a path.
    auto doc = Document::parse("[x]\r\na = 1");
    auto aliases = doc.add_table("aliases");
    aliases.set_leading("\n# Your codes from before.\n");
    aliases.set("DNB.X", Value("DNB.XA"));
    EXPECT_EQ(doc.print_checked(), "[x]\r\na = 1\r\n\r\n# Your codes from before.\r\n[aliases]\r\n\"DNB.X\" = \"DNB.XA\"\r\n");
  }
  auto doc = Document::parse("a.b = 1\nv = 2\n[t]\n");
  // A name counts as taken whether a dotted key, a value or a header defines it.
  EXPECT_THROW(doc.add_table("a"), te::EditError);
  EXPECT_THROW(doc.add_table("v"), te::EditError);
  EXPECT_THROW(doc.add_table("t"), te::EditError);
  EXPECT_THROW(doc.array_of_tables("t").append(), te::EditError);
  // The root table has no header for comments to stand above, and leading text that is not a
  // comment would be read as TOML.
  EXPECT_THROW(doc.root().set_leading("# x\n"), te::EditError);
  EXPECT_THROW(doc.table("t")->set_leading("not a comment\n"), te::EditError);
}

TEST(TomlEditTables, ClearKeepsTheHeaderAndItsComments) {
  auto doc = Document::parse("hidden = []\n\n# shortcuts\n[keys]\n# the first\nvocal = \"v\"\ninst = \"i\"\n");
  auto keys = doc.table("keys");
  // The comment above vocal goes with its key, while the one above the header stays. The handle
  // can still be used to fill the emptied table.
  keys->clear();
  keys->set("tool", Value("t"));
  EXPECT_EQ(doc.print_checked(), "hidden = []\n\n# shortcuts\n[keys]\ntool = \"t\"\n");
}

TEST(TomlEditTables, MoveToEndAndComments) {
  auto doc = Document::parse("[keys]\n# vocal's key\nvocal = \"v\" # v\ninst = \"i\"\n\n[next]\n");
  auto keys = doc.table("keys");
  // The end meant is that of the table: the line lands after inst, before the blank line and
  // [next], and brings its comment above and its suffix along.
  EXPECT_TRUE(keys->move_to_end("vocal"));
  EXPECT_FALSE(keys->move_to_end("nope"));
  EXPECT_EQ(keys->comments("vocal"), "# vocal's key\n");
  EXPECT_EQ(doc.print_checked(), "[keys]\ninst = \"i\"\n# vocal's key\nvocal = \"v\" # v\n\n[next]\n");
  // A line that was last without a line end gets one when another line follows it.
  auto unterminated = Document::parse("[keys]\nb = 1\na = 2");
  unterminated.table("keys")->move_to_end("b");
  EXPECT_EQ(unterminated.print_checked(), "[keys]\na = 2\nb = 1\n");
  // The text is given without a final line end and gets one, otherwise inst would become part of
  // the second comment. The keys handle is still good after the move.
  keys->set_comments("inst", "# first\n# second");
  EXPECT_EQ(keys->keys(), (std::vector<std::string>{"inst", "vocal"}));
  EXPECT_EQ(doc.print_checked(), "[keys]\n# first\n# second\ninst = \"i\"\n# vocal's key\nvocal = \"v\" # v\n\n[next]\n");
}

TEST(TomlEditInlineTables, ReadAndWriteMembers) {
  auto doc = Document::parse("keys = { hard = \"H\" }   # shortcut keys\nother = 1\n");
  // The pointer leads into the document, so changes made through it show in the next print. Taking
  // it must not count as a change, or the value's own layout would be lost.
  Value* keys = doc.root().get_mut("keys");
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(doc.print(), "keys = { hard = \"H\" }   # shortcut keys\nother = 1\n");  // reading changes nothing
  // A new member goes to the end, and an existing one keeps its place: hard stays before soft
  // although it is set later.
  keys->set("soft", Value("S"));
  keys->set("hard", Value("J"));
  EXPECT_EQ(doc.print_checked(), "keys = { hard = \"J\", soft = \"S\" }   # shortcut keys\nother = 1\n");
  EXPECT_TRUE(keys->remove("hard"));
  EXPECT_FALSE(keys->remove("hard"));
  EXPECT_EQ(doc.print_checked(), "keys = { soft = \"S\" }   # shortcut keys\nother = 1\n");

  // Untouched members keep their text when the table is written anew; a nested change is seen.
  auto doc2 = Document::parse("t = { a = 0x1F, 'b c' = 'lit', d = { e = 1 } }\n");
  // The change is made two levels down, yet the outer table has to notice it, or it would print
  // its old text with e = 1.
  doc2.root().get_mut("t")->get_mut("d")->set("e", Value(2));
  EXPECT_EQ(doc2.print_checked(), "t = { a = 0x1F, 'b c' = 'lit', d = { e = 2 } }\n");
  Value styles = Value::array({});
  Value style = Value::inline_table();
  style.set("code", Value("XLT"));
  style.set("name", Value("Late"));
  styles.push_back(style);
  doc2.root().set("styles", styles);
  EXPECT_EQ(doc2.print_checked(), "t = { a = 0x1F, 'b c' = 'lit', d = { e = 2 } }\nstyles = [{ code = \"XLT\", name = \"Late\" }]\n");
  // An integer has no members, so set throws instead of turning the value into a table.
  EXPECT_THROW(Value(1).set("x", Value(1)), te::EditError);
}

TEST(TomlEditArrays, ArrayElementChangesAreWrittenOnOneLine) {
  auto doc = Document::parse("hidden = [\n  \"DNB\", # drum\n  \"XAB.XLT\",\n]\n");
  Value* hidden = doc.root().get_mut("hidden");
  // Erasing an element has the whole array written anew, so the comment inside it and the trailing
  // comma are lost.
  hidden->erase(0);
  hidden->push_back(Value("IDC"));
  EXPECT_EQ(doc.print_checked(), "hidden = [\"XAB.XLT\", \"IDC\"]\n");
  EXPECT_EQ(hidden->size(), 2U);
  // An index past the end is an error, unlike the removal of a missing key, which returns false.
  EXPECT_THROW(hidden->erase(5), te::EditError);
  EXPECT_EQ(Value::integers({1, -2}).to_toml(), "[1, -2]");
}

TEST(TomlEditArrayOfTables, FindRemoveAndAppend) {
  auto doc = Document::parse(config_text);
  auto folders = doc.array_of_tables("folder");
  EXPECT_EQ(folders.size(), 2U);
  const auto library = folders.find_string("name", "Library");
  ASSERT_TRUE(library);
  EXPECT_EQ(library->get("settle_seconds")->as_integer(), 10);
  // [folder.extra] belongs to the [[folder]] entry opened last before it, here Library, so the
  // path starts from that entry.
  EXPECT_EQ(*library->find({"extra", "note"})->as_string(), "Two lines,\nwith \"quotes\" and a continued line.");
  EXPECT_EQ(library->kind("extra"), te::ItemKind::Table);
  EXPECT_FALSE(folders.find_integer("settle_seconds", 61));
  EXPECT_EQ(doc.kind("folder"), te::ItemKind::ArrayOfTables);

  // Removing the Library entry takes its comment lines and its sub-table along.
  folders.remove(*library);
  auto added = folders.append();
  added.set("name", Value("Crates"));
  added.set("ignore", Value::strings({"**/.*"}));
  // The span cut out runs from the blank line above the Library comment to the blank line above
  // [inbox]. The new entry must fill exactly this gap, not go to the end of the file.
  const auto start = config_text.find("\n# Where kept tracks go");
  const auto end = config_text.find("\n[inbox]");
  std::string expected = config_text;
  expected.replace(start, end - start, "\n[[folder]]\nname = \"Crates\"\nignore = [\"**/.*\"]\n");
  EXPECT_EQ(doc.print_checked(), expected);
}

TEST(TomlEditArrayOfTables, NewEntriesStandWhereTheFirstRemovedOneStood) {
  const std::string text = "a = 1\n\n# one\n[[folder]]\nname = \"A\"\n\n[[folder]]\nname = \"B\"\n\n# inbox\n[inbox]\nk = 1\n";
  auto doc = Document::parse(text);
  auto folders = doc.array_of_tables("folder");
  EXPECT_EQ(folders.remove_if([](const te::Table&) { return true; }), 2U);
  // Although the array is empty now, the place of its first entry is remembered. Otherwise C would
  // land after [inbox]; D then follows C.
  folders.append().set("name", Value("C"));
  folders.append().set("name", Value("D"));
  EXPECT_EQ(doc.print_checked(),
            "a = 1\n\n[[folder]]\nname = \"C\"\n\n[[folder]]\nname = \"D\"\n\n# inbox\n[inbox]\nk = 1\n");

  // An array of tables the file has not got starts at its end.
  auto genres = doc.array_of_tables("genre");
  EXPECT_EQ(genres.size(), 0U);
  genres.append().set("code", Value("XAB"));
  EXPECT_THAT(doc.print_checked(), testing::EndsWith("k = 1\n\n[[genre]]\ncode = \"XAB\"\n"));
  // inbox is an ordinary table and no entry of this array, so its removal through folders is
  // refused.
  EXPECT_THROW(folders.remove(*doc.table("inbox")), te::EditError);
}

TEST(TomlEditArrayOfTables, EditingEntriesFoundBeforehandKeepsEachItsOwnTable) {
  // Swapping two names: the entries are found by their names before any is changed.
  auto doc = Document::parse("[[folder]]\nname = \"A\"\npath = \"/a\"\n\n[[folder]]\nname = \"B\"\npath = \"/b\"\n");
  auto folders = doc.array_of_tables("folder");
  auto a = *folders.find_string("name", "A");
  auto b = *folders.find_string("name", "B");
  // For a moment both entries are called B. A search by name at this point could find the wrong
  // one, so both handles are taken first and must stay tied to their own entry.
  a.set("name", Value("B"));
  b.set("name", Value("A"));
  EXPECT_EQ(doc.print_checked(), "[[folder]]\nname = \"B\"\npath = \"/a\"\n\n[[folder]]\nname = \"A\"\npath = \"/b\"\n");
}

TEST(TomlEditLineEnds, NewLinesFollowTheFilesLineEnds) {
  const std::string text = crlf(config_text);
  auto doc = Document::parse(text);
  EXPECT_EQ(doc.line_end(), "\r\n");
  // The new line must take the file's CRLF. It follows the bind line, the first one in the sample
  // that ends in "only", which is where the expected text puts it.
  doc.table("server")->set("port", Value(1));
  doc.table("inbox")->remove("batch_format");
  const auto out = doc.print_checked();
  EXPECT_EQ(out, replaced(replaced(text, "only\r\n", "only\r\nport = 1\r\n"), "batch_format = \"%Y%m%d\"\r\n", ""));
  EXPECT_EQ(out.find("\n", 0) - 1, out.find("\r\n"));
  // Looks for a bare line feed anywhere and gives its index. Reading i - 1 is in range because the
  // text opens with a comment, so no line feed stands at 0.
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\n') {
      ASSERT_EQ(out[i - 1], '\r') << i;
    }
  }
}

}  // namespace toml_edit_test
