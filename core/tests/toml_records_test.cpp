// The record reader: messages, array form, integer range, locations.

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "morvel_core/taxonomy/reading.hpp"
#include "morvel_core/taxonomy/toml_readers.hpp"
#include "morvel_core/toml_records.hpp"

namespace {

using morvel_core::toml_records::KeyPath;
using morvel_core::toml_records::RecordError;
namespace tax = morvel_core::taxonomy;
namespace tr = morvel_core::toml_records;

// Reads `key` of the document with the reader; the reader's message, or "" when it read.
template <class F>
std::string message_of(std::string_view doc, std::string_view key, F&& read) {
  // Parsing stands outside the try block, so a mistake in a test's own TOML is not taken for a
  // message of the reader. The table must outlive the read, which works on a reference to one of
  // its nodes, and the key has to exist since the result of get is dereferenced.
  const toml::table root = tr::parse_document(doc);
  const KeyPath top;
  try {
    read(*root.get(key), top.child(key));
  } catch (const RecordError& e) {
    return e.message();
  }
  return "";
}

TEST(TomlRecords, ReaderMessages) {
  struct Case {
    const char* doc;
    const char* key;
    std::string expected;
  };
  // The lambdas give readers with different result types one call shape, so that message_of can
  // run each of them.
  const auto style = [](const toml::node& n, const KeyPath& p) { return tax::read_style(n, p); };
  const auto family = [](const toml::node& n, const KeyPath& p) { return tax::read_family(n, p); };
  const auto label = [](const toml::node& n, const KeyPath& p) { return tax::read_label(n, p); };
  // Style has four fields, of which code and name are required. A one-element array therefore
  // fails, and its message gives the length found beside the full field count, not the least
  // length that would do.
  const Case style_cases[] = {
      {"s = { code = \"LIQ\" }", "s", "missing field `name`"},
      {"s = [\"LIQ\"]", "s", "invalid length 1, expected struct Style with 4 elements"},
      {"s = []", "s", "invalid length 0, expected struct Style with 4 elements"},
      {"s = \"LIQ\"", "s", "invalid type: string \"LIQ\", expected struct Style"},
      {"s = { code = 5, name = \"x\" }", "s", "invalid type: integer `5`, expected a string"},
      {"s = { code = \"A\", name = \"x\", hidden = \"yes\" }", "s", "invalid type: string \"yes\", expected a boolean"},
      {"s = { code = \"A\", name = 1.5 }", "s", "invalid type: floating point `1.5`, expected a string"},
      {"s = { code = [], name = \"x\" }", "s", "invalid type: sequence, expected a string"},
      {"s = { code = {}, name = \"x\" }", "s", "invalid type: map, expected a string"},
      // Type problems of present keys come before missing keys.
      {"s = { name = true }", "s", "invalid type: boolean `true`, expected a string"},
  };
  for (const Case& c : style_cases) EXPECT_EQ(message_of(c.doc, c.key, style), c.expected) << c.doc;

  // The largest i32 is 2147483647, so 3000000000 fits TOML's 64-bit integer but not the field. It
  // is refused as an invalid value, not as a wrong type, and -5 below is in range.
  EXPECT_EQ(message_of("f = { number = 3000000000, name = \"x\" }", "f", family),
            "invalid value: integer `3000000000`, expected i32");
  EXPECT_EQ(message_of("f = { number = -5, name = \"x\" }", "f", family), "");
  EXPECT_EQ(message_of("f = { name = \"x\" }", "f", family), "missing field `number`");
  EXPECT_EQ(message_of("l = { name = \"x\" }", "l", label), "missing field `tag`");
  EXPECT_EQ(message_of("l = [\"dub\"]", "l", label), "invalid length 1, expected struct Label with 6 elements");
}

TEST(TomlRecords, ArrayFormReadsFieldsInOrder) {
  // In array form the position picks the field. The genre array has 15 elements: 14 are fields,
  // with replaced_by the last, and the one after them is ignored. Its style is an array in turn,
  // so the form must work when nested.
  const toml::table root = tr::parse_document(
      "s = [\"LIQ\", \"Liquid\"]\n"
      "g = [\"XAB\", \"Sunday\", \"Sun\", \"Edits\", [[\"XLT\", \"Late\", true]], true, [\"a \\u2013 b (1)\"], \"d\","
      " [\"DNB\"], \"120\", true, true, true, \"HSE\", \"beyond the fields\"]\n");
  const KeyPath top;
  // Two of four elements are given; the two flags left out keep false.
  EXPECT_EQ(tax::read_style(*root.get("s"), top.child("s")), (tax::Style{"LIQ", "Liquid", false, false}));
  const tax::Genre g = tax::read_genre(*root.get("g"), top.child("g"));
  EXPECT_EQ(g.code, "XAB");
  EXPECT_EQ(g.short_, "Sun");
  EXPECT_EQ(g.styles, (std::vector<tax::Style>{{"XLT", "Late", true, false}}));
  EXPECT_TRUE(g.custom && g.private_ && g.hidden && g.deprecated);
  // The dash is decoded by the TOML reader on one side and by the C++ compiler on the other, so
  // the two must agree on its UTF-8 bytes.
  EXPECT_EQ(g.references, (std::vector<std::string>{"a \u2013 b (1)"}));
  EXPECT_EQ(g.replaced_by, "HSE");
}

TEST(TomlRecords, ErrorsNameTheKeyPathAndPosition) {
  const toml::table root = tr::parse_document("a = 1\n[[genre]]\ncode = \"X\"\nname = \"n\"\nstyles = [{ code = 1 }]\n");
  const KeyPath top;
  try {
    // The caller names the start of the path, genre[0], and the readers add styles[0] and code on
    // the way down. Passing a wrong start would give a right message at a wrong place.
    tax::read_genre(*root["genre"].as_array()->get(0), top.child("genre").at(0));
    FAIL() << "read";
  } catch (const RecordError& e) {
    EXPECT_EQ(e.message(), "invalid type: integer `1`, expected a string");
    EXPECT_EQ(e.key_path(), "genre[0].styles[0].code");
    EXPECT_EQ(e.line(), 5u);
    EXPECT_STREQ(e.what(), "invalid type: integer `1`, expected a string in `genre[0].styles[0].code` at line 5, "
                           "column 20");
  }
}

// A record of another module's kind: integers of other widths, unknown keys refused.
struct Server {
  std::uint16_t port = 0;
  std::optional<std::uint64_t> seconds;
};

Server read_server(const toml::node& node, const KeyPath& path) {
  // The name and the field count go into messages; the 2 has to match the number of fields read
  // below.
  tr::RecordReader r(node, "Server", 2, path);
  Server s;
  // The range comes from the template argument and the string is the name used in messages, so the
  // two have to be changed together.
  s.port = r.required_int<std::uint16_t>("port", "u16");
  s.seconds = r.int_value<std::uint64_t>("seconds", "u64");
  // This must follow the field reads, because the keys asked for so far are what it knows and
  // lists. A missing port waits until finish: { sconds = 2 } reports the misspelt key, which helps
  // more than the missing one.
  r.refuse_unknown_keys();
  r.finish();
  return s;
}

TEST(TomlRecords, OtherIntegerWidthsAndUnknownKeys) {
  const auto server = [](const toml::node& n, const KeyPath& p) { return read_server(n, p); };
  EXPECT_EQ(message_of("s = { port = 8686, seconds = 5 }", "s", server), "");
  // A u16 ends at 65535. Neither 70000 nor the -1 for an unsigned field below may wrap round to a
  // value that fits.
  EXPECT_EQ(message_of("s = { port = 70000 }", "s", server), "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(message_of("s = { port = 1, seconds = -1 }", "s", server), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(message_of("s = { port = \"x\" }", "s", server), "invalid type: string \"x\", expected u16");
  EXPECT_EQ(message_of("s = { port = 1, sconds = 2 }", "s", server),
            "unknown field `sconds`, expected one of `port`, `seconds`");
  EXPECT_EQ(message_of("s = { sconds = 2 }", "s", server), "unknown field `sconds`, expected one of `port`, `seconds`");
  EXPECT_EQ(message_of("s = {}", "s", server), "missing field `port`");
}

TEST(TomlRecords, SyntaxErrorsCarryLineAndColumn) {
  try {
    // A syntax error arrives as the same RecordError as a wrong record, so callers need one
    // handler for both.
    tr::parse_document("a = 1\nb = = 2\n");
    FAIL() << "parsed";
  } catch (const RecordError& e) {
    EXPECT_EQ(e.line(), 2u);
    EXPECT_GT(e.column(), 0u);
    EXPECT_NE(std::string(e.what()).find("at line 2, column"), std::string::npos) << e.what();
  }
}

TEST(TomlRecords, Additions) {
  // Empty text gives the defaults, with keys unset. The [keys] header without members further down
  // gives a map that is set but empty, and the optional exists to keep these two apart.
  const tax::Additions empty = tax::read_additions("");
  EXPECT_EQ(empty, tax::Additions{});
  EXPECT_FALSE(empty.keys);

  // Unknown keys are dropped here, at the top as with hiden and within a style as with extra. The
  // aliases are written ZZ first to show that they come back sorted by key.
  const tax::Additions a = tax::read_additions(
      "hiden = [\"DNB\"]\nkeys = { vocal = \"v\" }\n[aliases]\nZZ = \"XAB\"\nAA = \"XBC\"\n"
      "[[style]]\ngenre = \"IDC\"\ncode = \"XNW\"\nname = \"Nu Wave\"\nextra = 1\n");
  EXPECT_TRUE(a.hidden.empty());  // misspelt key: dropped
  ASSERT_TRUE(a.keys);
  EXPECT_EQ(*a.keys, (std::map<std::string, std::string>{{"vocal", "v"}}));
  EXPECT_EQ(a.aliases.begin()->first, "AA");
  EXPECT_EQ(a.style, (std::vector<tax::AddedStyle>{{"IDC", "XNW", "Nu Wave"}}));

  const tax::Additions no_keys = tax::read_additions("[keys]\n");
  ASSERT_TRUE(no_keys.keys);
  EXPECT_TRUE(no_keys.keys->empty());

  const auto message = [](std::string_view text) {
    try {
      tax::read_additions(text);
    } catch (const RecordError& e) {
      return e.message();
    }
    // Spelled as a std::string because both returns of the lambda must have the same type; a bare
    // "" would not compile.
    return std::string();
  };
  EXPECT_EQ(message("[[style]]\ngenre = \"IDC\"\ncode = \"XNW\"\n"), "missing field `name`");
  // Both genre and code are missing; the error names genre.
  EXPECT_EQ(message("[[style]]\nname = \"N\"\n"), "missing field `genre`");
  // The three fields of an added style are required, so its array form cannot stop early, while a
  // Style may leave out its two flags.
  EXPECT_EQ(message("style = [[\"IDC\", \"XNW\"]]"), "invalid length 2, expected struct AddedStyle with 3 elements");
  EXPECT_EQ(message("hidden = \"DNB\""), "invalid type: string \"DNB\", expected a sequence");
  EXPECT_EQ(message("keys = { vocal = 1 }"), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(message("[[genre]]\ncode = \"XAB\"\nname = \"n\"\nstyles = [[\"XY\"]]\n"),
            "invalid length 1, expected struct Style with 4 elements");
}

// A record of the configuration's kind: fields with defaults of their own, an enumeration, a
// field the array form must reach, and the rules a table is read under.
enum class Mode { fast, slow };
// The names must stand in the order of the enumerators: read_enum gets just these names and the
// target, so the position is what ties a name to its value. A swap would read fast as slow.
constexpr std::array<std::string_view, 2> k_modes = {"fast", "slow"};

// The initial values are what a field keeps when its key is absent. None of those for mode, level
// and size is zero, so the tests can tell an untouched field from a cleared one.
struct Job {
  std::string name;
  Mode mode = Mode::slow;
  std::optional<std::string> dir;
  std::uint8_t level = 7;
  double size = 1.5;
};

// The order of the reads is the field order of the array form: name is element 0 and size element
// 4. It is also the order in which errors are found under the default rules, so moving a line
// changes both.
Job read_job(const toml::node& node, const KeyPath& path, tr::Rules rules = {}) {
  tr::RecordReader r(node, "Job", 5, path, rules);
  Job j;
  r.read("name", j.name, tr::Need::always);
  r.read_enum("mode", j.mode, k_modes);
  // dir may be absent from a table, but an array has to be long enough to reach it: three elements
  // at least.
  r.read("dir", j.dir, tr::Need::in_array);
  r.read("level", j.level);
  r.read("size", j.size);
  // A missing field has to wait for this call at the latest. With key_order a failure in mode
  // waits as well, since a later read such as dir may fail under a key that sorts before it.
  r.finish();
  return j;
}

// For documents that should read: a RecordError leaves this function and fails the test. The
// parsed table ends with the call, and the Job that is returned owns its strings.
Job job(std::string_view doc) {
  const toml::table root = tr::parse_document(doc);
  const KeyPath top;
  return read_job(*root.get("j"), top.child("j"));
}

TEST(TomlRecords, FieldsReadIntoTheirDefaults) {
  const Job bare = job("j = { name = \"a\" }");
  EXPECT_EQ(bare.mode, Mode::slow);
  EXPECT_FALSE(bare.dir);
  EXPECT_EQ(bare.level, 7);
  EXPECT_EQ(bare.size, 1.5);

  // A variant may be a plain string or a table with one member whose content is empty. 255 is the
  // largest level that fits, and the empty dir must come back as a set value, unlike the absent
  // one above.
  const Job full = job("j = { name = \"a\", mode = { fast = {} }, dir = \"\", level = 255, size = 2 }");
  EXPECT_EQ(full.mode, Mode::fast);
  EXPECT_EQ(full.dir, "");
  EXPECT_EQ(full.level, 255);
  EXPECT_EQ(full.size, 2.0);  // an integer where a float is wanted

  // The array stops after dir, the last field it must reach, so level keeps its 7. The variant's
  // content may also be an empty array.
  const Job array = job("j = [\"a\", { slow = [] }, \"/d\"]");
  EXPECT_EQ(array.mode, Mode::slow);
  EXPECT_EQ(array.dir, "/d");
  EXPECT_EQ(array.level, 7);
}

TEST(TomlRecords, ValueAndVariantMessages) {
  // A function passed by itself would lose the default for rules, so the lambda supplies the call
  // with two arguments.
  const auto read = [](const toml::node& n, const KeyPath& p) { return read_job(n, p); };
  // The level cases sit just outside 0 to 255. Variant names are compared with their case, so Fast
  // is unknown. In the array forms the fourth element is level, which is why 1.5 is reported there
  // as no u8.
  const struct {
    const char* doc;
    const char* expected;
  } cases[] = {
      {"j = { name = \"a\", level = 256 }", "invalid value: integer `256`, expected u8"},
      {"j = { name = \"a\", level = -1 }", "invalid value: integer `-1`, expected u8"},
      {"j = { name = \"a\", size = \"x\" }", "invalid type: string \"x\", expected f64"},
      {"j = { name = \"a\", mode = \"Fast\" }", "unknown variant `Fast`, expected `fast` or `slow`"},
      {"j = { name = \"a\", mode = { quick = {} } }", "unknown variant `quick`, expected `fast` or `slow`"},
      {"j = { name = \"a\", mode = 1 }", "wanted string or table"},
      {"j = { name = \"a\", mode = {} }", "wanted exactly 1 element, found 0 elements"},
      {"j = { name = \"a\", mode = { fast = 1 } }", "invalid type: integer `1`, expected unit variant `fast`"},
      {"j = { name = \"a\", mode = { fast = [1] } }", "invalid type: sequence, expected unit variant `fast`"},
      {"j = [\"a\", \"fast\"]", "invalid length 2, expected struct Job with 5 elements"},  // `dir` must be there
      {"j = [\"a\", \"fast\", \"/d\", 1.5]", "invalid type: floating point `1.5`, expected u8"},
      {"j = { level = 1 }", "missing field `name`"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(c.doc, "j", read), c.expected) << c.doc;

  const std::array<std::string_view, 3> three = {"a", "b", "c"};
  // The wording changes with the count: one name stands alone, two are joined by "or", and from
  // three on they become a list.
  EXPECT_EQ(tr::one_of(std::span(three).first(1)), "`a`");
  EXPECT_EQ(tr::one_of(std::span(three).first(2)), "`a` or `b`");
  EXPECT_EQ(tr::one_of(three), "one of `a`, `b`, `c`");
  EXPECT_EQ(tr::integer_name<std::uint32_t>(), "u32");
  EXPECT_EQ(tr::integer_name<std::int64_t>(), "i64");
}

TEST(TomlRecords, RulesChooseWhichFailureIsReported) {
  // Turns on the three rules together; read_job without rules uses their defaults, so each
  // document below shows both behaviours.
  constexpr tr::Rules k_strict{.refuse_undeclared = true, .key_order = true, .name_array_values = true};
  const auto plain = [](const toml::node& n, const KeyPath& p) { return read_job(n, p); };
  const auto strict = [&](const toml::node& n, const KeyPath& p) { return read_job(n, p, k_strict); };
  // The made-up keys are chosen for their sorting: aa comes before name, so the strict rules
  // report it first, while zz comes after, so the wrong type of name wins. By default an
  // undeclared key is ignored, and bogus gives no message at all.
  const struct {
    const char* doc;
    const char* by_field;  // default rules
    const char* by_key;    // undeclared keys refused, failures in key order
  } cases[] = {
      // `mode` is declared before `dir`; `dir` sorts first.
      {"j = { name = \"a\", mode = 1, dir = 2 }", "wanted string or table", "invalid type: integer `2`, expected a string"},
      {"j = { aa = 1, name = 5 }", "invalid type: integer `5`, expected a string",
       "unknown field `aa`, expected one of `name`, `mode`, `dir`, `level`, `size`"},
      {"j = { zz = 1, name = 5 }", "invalid type: integer `5`, expected a string",
       "invalid type: integer `5`, expected a string"},
      // Undeclared keys and present values come before a missing field.
      {"j = { aa = 1 }", "missing field `name`", "unknown field `aa`, expected one of `name`, `mode`, `dir`, `level`, `size`"},
      {"j = { size = \"x\" }", "invalid type: string \"x\", expected f64", "invalid type: string \"x\", expected f64"},
      {"j = { name = \"a\", bogus = 1 }", "", "unknown field `bogus`, expected one of `name`, `mode`, `dir`, `level`, `size`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of(c.doc, "j", plain), c.by_field) << c.doc;
    EXPECT_EQ(message_of(c.doc, "j", strict), c.by_key) << c.doc;
  }

  // The undeclared key is reported at the key; array values are named by position or by key.
  const auto error_of = [&](std::string_view doc, tr::Rules rules) {
    const toml::table root = tr::parse_document(doc);
    const KeyPath top;
    try {
      read_job(*root.get("j"), top.child("j"), rules);
    } catch (const RecordError& e) {
      return e;
    }
    return RecordError("", "", 0, 0);
  };
  const RecordError undeclared = error_of("j = { name = \"a\", bogus = 1 }", k_strict);
  EXPECT_EQ(undeclared.key_path(), "j.bogus");
  // Column 19 is where bogus starts; its value stands in column 27. An unknown key has no field to
  // blame, so the key itself is pointed at.
  EXPECT_EQ(undeclared.column(), 19u);
  // The same wrong element, named by index or by the field it stands for. Only name_array_values
  // bears on this, and the message itself does not depend on it.
  EXPECT_EQ(error_of("j = [\"a\", 5]", {}).key_path(), "j[1]");
  EXPECT_EQ(error_of("j = [\"a\", 5]", k_strict).key_path(), "j.mode");
}

}  // namespace
