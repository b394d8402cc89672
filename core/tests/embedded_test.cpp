// The built-in standard: it reads, and it holds what the tagger relies on.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "morvel_core/taxonomy.hpp"
#include "morvel_core/text.hpp"
#include "morvel_core/toml_records.hpp"

namespace morvel_core::taxonomy::embedded {
// Declared by hand to reach the raw text; name and signature must stay those of the definition.
std::string_view hvk_text();
}

namespace {

using namespace morvel_core::taxonomy;

TEST(Embedded, StandardReadsWithItsCounts) {
  const RawStandard& s = standard();
  EXPECT_EQ(s.standard, "Halvex");
  EXPECT_EQ(s.version, "1.0.0-draft");
  ASSERT_EQ(s.energy.size(), 5u);
  ASSERT_EQ(s.family.size(), 12u);
  ASSERT_EQ(s.genre.size(), 56u);
  ASSERT_EQ(s.label.size(), 19u);
  std::size_t styles = 0, with_styles = 0, shorts = 0, bpms = 0;
  for (const Genre& g : s.genre) {
    styles += g.styles.size();
    // Counts genres with at least one style, while `styles` adds up the styles themselves; moving
    // a style to another genre can change this number and leave the total as it was.
    with_styles += g.styles.empty() ? 0 : 1;
    shorts += g.short_ ? 1 : 0;
    bpms += g.bpm ? 1 : 0;
    EXPECT_FALSE(g.custom || g.private_ || g.hidden || g.deprecated) << g.code;
    EXPECT_FALSE(g.replaced_by) << g.code;
    for (const Style& st : g.styles) EXPECT_FALSE(st.private_ || st.hidden) << g.code << "." << st.code;
  }
  EXPECT_EQ(styles, 69u);
  EXPECT_EQ(with_styles, 27u);
  EXPECT_EQ(shorts, 21u);
  EXPECT_EQ(bpms, 37u);
  for (const Label& l : s.label) {
    EXPECT_FALSE(l.private_) << l.tag;
    // Built-in labels carry no key of their own; the starter text, tested at the end, supplies a
    // set.
    EXPECT_FALSE(l.key) << l.tag;
  }
}

TEST(Embedded, OrdersAndValuesOfTheTables) {
  const RawStandard& s = standard();
  EXPECT_EQ(s.energy[0].name, "Opener");
  EXPECT_EQ(s.energy[4].name, "Peak weapon");
  EXPECT_EQ(s.energy[4].colour, "Red");
  EXPECT_EQ(s.energy[4].hex, "#E8382C");
  for (std::size_t i = 0; i < s.family.size(); ++i) EXPECT_EQ(s.family[i].number, static_cast<int>(i + 1));
  EXPECT_EQ(s.family[7].bpm, "130\u2013200+");
  EXPECT_FALSE(s.family[10].bpm);
  EXPECT_EQ(s.genre.front().code, "AMB");
  EXPECT_EQ(s.genre.back().code, "TLS");
  EXPECT_EQ(s.label.front().tag, "vocal");
  EXPECT_EQ(s.label.back().tag, "2020s");

  const auto find = [&](std::string_view code) -> const Genre& {
    for (const Genre& g : s.genre) {
      if (g.code == code) return g;
    }
    throw std::runtime_error("no genre " + std::string(code));
  };
  const Genre& dnb = find("DNB");
  EXPECT_EQ(dnb.family, "Bass");
  EXPECT_EQ(dnb.bpm, "165\u2013178");
  ASSERT_EQ(dnb.styles.size(), 5u);
  EXPECT_EQ(dnb.styles[0], (Style{"LIQ", "Liquid", false, false}));
  EXPECT_EQ(find("MHT").short_, "Melodic H&T");
  EXPECT_EQ(find("AFH").not_, (std::vector<std::string>{"ORG", "AMP", "AFC"}));

  // Families keep their genres together, in number order; every `not` names a genre.
  std::set<std::string> codes;
  // Gathered in a pass of its own, since a `not` may name a genre that comes later.
  for (const Genre& g : s.genre) codes.insert(g.code);
  int last_family = 0;
  for (const Genre& g : s.genre) {
    // Family numbers start at 1, so a 0 left after the search means that the genre names an
    // unknown family.
    int number = 0;
    for (const Family& f : s.family) {
      if (f.name == g.family) number = f.number;
    }
    ASSERT_GT(number, 0) << g.code;
    // Numbers may repeat but not fall: 1, 1, 2 passes, while 1, 2, 1 would mean a family split in
    // two.
    EXPECT_GE(number, last_family) << g.code;
    last_family = number;
    for (const std::string& n : g.not_) EXPECT_TRUE(codes.contains(n)) << g.code << " not " << n;
  }
}

// "Artist – Title (N)": one en dash between artist and title, an energy digit unless it is a tool.
bool reference_shape(const std::string& r, bool rated) {
  const std::string dash = " \u2013 ";
  const std::size_t at = r.find(dash);
  // Position 0 would be an empty artist; the second search refuses another dash further on.
  if (at == 0 || at == std::string::npos || r.find(dash, at + 1) != std::string::npos) return false;
  const bool has_level = r.size() > 4 && r.compare(r.size() - 4, 2, " (") == 0 && r.back() == ')' &&
                         r[r.size() - 2] >= '1' && r[r.size() - 2] <= '5';
  // The title must hold at least one byte. The dash with its spaces takes 5 bytes, the level 4: "A
  // – T (5)" has 11, more than 1 + 5 + 4, but "A – (5)" has 9 and fails. A level where none is
  // wanted fails too.
  return has_level == rated && r.size() > at + dash.size() + (rated ? 4 : 0);
}

TEST(Embedded, DefinitionsAndReferencesHaveTheirShape) {
  // Genres with four references; the other 51 have three, and 51 * 3 + 5 * 4 gives the 173 below.
  const std::set<std::string> four{"UKG", "TRW", "DNB", "HIP", "LTN"};
  std::size_t references = 0;
  std::size_t non_ascii_definitions = 0;
  for (const Genre& g : standard().genre) {
    ASSERT_TRUE(g.definition) << g.code;
    // Length in code points, not bytes, so an accented letter can count as one. The two lengths
    // differ exactly when the text goes beyond ASCII.
    const std::size_t chars = morvel_core::text::to_u32(*g.definition).size();
    EXPECT_GE(chars, 40u) << g.code;
    EXPECT_LE(chars, 224u) << g.code;
    non_ascii_definitions += chars != g.definition->size() ? 1 : 0;
    EXPECT_EQ(g.references.size(), four.contains(g.code) ? 4u : 3u) << g.code;
    references += g.references.size();
    for (const std::string& r : g.references) EXPECT_TRUE(reference_shape(r, g.code != "TLS")) << r;
  }
  EXPECT_EQ(references, 173u);
  EXPECT_EQ(non_ascii_definitions, 2u);
}

// "70–120" or "140–200+" as (low, high); the high end of "200+" counts as 200.
std::pair<int, int> bpm_range(const std::string& bpm) {
  const std::string dash = "\u2013";
  const std::size_t at = bpm.find(dash);
  if (at == std::string::npos) throw std::runtime_error("no en dash in " + bpm);
  // stoi stops at the first character that is no digit. In "140–200+" the dash is at 3 and takes 3
  // bytes, so the halves are "140" and "200+", read as 140 and 200.
  return {std::stoi(bpm.substr(0, at)), std::stoi(bpm.substr(at + dash.size()))};
}

TEST(Embedded, FamilyBpmSpansItsGenres) {
  const RawStandard& s = standard();
  for (const Family& f : s.family) {
    // Empty until a genre of the family has a BPM. Genres at 120–130 and 125–140 would widen it to
    // 120–140; a family with no such genre must have no BPM itself.
    std::optional<std::pair<int, int>> span;
    for (const Genre& g : s.genre) {
      if (g.family != f.name || !g.bpm) continue;
      const auto [low, high] = bpm_range(*g.bpm);
      span = span ? std::pair{std::min(span->first, low), std::max(span->second, high)} : std::pair{low, high};
    }
    if (!span) {
      EXPECT_FALSE(f.bpm) << f.name;
      continue;
    }
    ASSERT_TRUE(f.bpm) << f.name;
    EXPECT_EQ(bpm_range(*f.bpm), *span) << f.name;
  }
}

TEST(Embedded, TextIsNewlineTerminatedUtf8OfAbout38Kb) {
  const std::string_view text = embedded::hvk_text();
  EXPECT_GT(text.size(), 30000u);
  EXPECT_LT(text.size(), 46000u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_TRUE(morvel_core::text::is_valid_utf8(text));
}

TEST(Embedded, FirstUseIsSharedAcrossThreads) {
  std::vector<const RawStandard*> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes its own slot of a vector sized beforehand, so no lock is needed; the joins
  // come before the reads.
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = &standard(); });
  for (auto& t : threads) t.join();
  for (const RawStandard* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(&standard(), seen[0]);
}

// A small standard text for the reading rules that the shipped text does not exercise.
std::string mini_standard(std::string_view genre_tables) {
  // The genre tables come last because in TOML a plain key after [[genre]] would belong to that
  // table.
  return std::string("standard = \"S\"\nversion = \"1\"\nenergy = []\nfamily = []\nlabel = []\n") +
         std::string(genre_tables);
}

TEST(Embedded, UseReplacesReplacedByByPosition) {
  const RawStandard s = read_standard(mini_standard(
      "[[genre]]\ncode = \"OLD\"\nname = \"Old\"\ndeprecated = true\nuse = \"HSE\"\n"
      "[[genre]]\ncode = \"ODD\"\nname = \"Odd\"\nuse = \"HSE\"\n"
      "[[genre]]\ncode = \"RPL\"\nname = \"Rpl\"\nreplaced_by = \"HSE\"\n"
      "[[genre]]\ncode = \"ANY\"\nname = \"Any\"\nmatch = { a = [1, 2], b = { c = true } }\nwhatever = 3\n"));
  ASSERT_EQ(s.genre.size(), 4u);
  EXPECT_EQ(s.genre[0].replaced_by, "HSE");
  EXPECT_TRUE(s.genre[0].deprecated);
  EXPECT_EQ(s.genre[1].replaced_by, "HSE");
  // The key `replaced_by` in the text does not fill the field; `use` does, with or without
  // `deprecated`.
  EXPECT_FALSE(s.genre[2].replaced_by);
  // Unknown keys, nested ones too, are passed over, and lists left out come back empty.
  EXPECT_TRUE(s.genre[3].styles.empty() && s.genre[3].references.empty() && s.genre[3].not_.empty());
}

TEST(Embedded, StandardReadingErrors) {
  using morvel_core::toml_records::RecordError;
  // "(read)" stands for no error, so a text wrongly accepted shows up as a plain mismatch.
  // Exceptions other than RecordError pass through and fail the test.
  const auto message_of = [](const std::string& text) {
    try {
      read_standard(text);
    } catch (const RecordError& e) {
      return e.message();
    }
    return std::string("(read)");
  };
  EXPECT_EQ(message_of("standard = \"S\"\nversion = \"1\"\nenergy = []\nfamily = []\ngenre = []\n"),
            "missing field `label`");
  EXPECT_EQ(message_of(mini_standard("[[genre]]\nname = \"x\"\n")), "missing field `code`");
  EXPECT_EQ(message_of(mini_standard("genre = [\"DNB\"]\n")), "invalid type: string \"DNB\", expected struct Genre");
  EXPECT_EQ(message_of("standard = \"S\"\nversion = \"1\"\nenergy = [{ name = \"x\" }]\nfamily = []\ngenre = []\n"
                       "label = []\n"),
            "missing field `level`");
}

TEST(Starter, TextHasItsLinesAndLiveKeys) {
  const std::string_view text = starter_text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 47);
  EXPECT_EQ(text.back(), '\n');
  std::size_t start = 0;
  int line = 0;
  std::vector<std::string> live;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // Relies on the closing newline checked above, so that each line has an end to find.
    const std::string_view l = text.substr(start, end - start);
    ++line;
    if (line == 5) {
      EXPECT_EQ(l, "#");
    }
    // What is left without blank lines and comments, in the order of the text; a changed or moved
    // key shows up in the comparison below.
    if (!l.empty() && l[0] != '#') live.emplace_back(l);
    if (!l.empty() && l[0] == '#' && l.size() > 1) {
      EXPECT_EQ(l.substr(0, 2), "# ") << line;
    }
    start = end + 1;
  }
  EXPECT_EQ(live, (std::vector<std::string>{"hidden = []", "[keys]", "vocal = \"v\"", "inst = \"i\"",
                                            "acapella = \"a\"", "tool = \"t\"", "edit = \"e\"", "rap = \"r\"",
                                            "clean = \"c\"", "explicit = \"x\""}));
  const Additions a = read_additions(text);
  ASSERT_TRUE(a.keys);
  // The starter's keys and the defaults in the code must be changed together.
  EXPECT_EQ(*a.keys, default_keys());
  EXPECT_TRUE(a.hidden.empty() && a.family.empty() && a.genre.empty() && a.label.empty());
}

}  // namespace
