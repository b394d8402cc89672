// Random variations of real-world-like files: every text that toml++ reads must come back byte for byte,
// every other text must be refused with a ParseError, and edits of what was read must print valid TOML.

#include "morvel_core/toml_edit.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <random>

namespace te = morvel_core::toml_edit;

namespace toml_edit_fuzz_test {

// The third seed mixes LF and CRLF in one text, so a printer that settled on one kind of line end
// could not pass the round trip.
const std::vector<std::string> seeds = {
    "# settings\n\n[server]\nbind = \"127.0.0.1:8686\"  # here\n\n[auth]\nallowed_logins = [\n  \"a@b.c\", # me\n]\n\n"
    "[[folder]]\nname = \"Inbox\"\nrole = 'inbox'\nignore = [\"**/*.part\", \"**/.*\"]\nsettle_seconds = 60\n\n"
    "[[folder]]\nname = \"Lib\"\n[folder.x]\ny = 1979-05-27 07:32:00Z\n",
    "hidden = [\"DNB\", 'DNB.JGL']\n\n[[genre]]\ncode = \"XAB\"\nname = \"Sunday\"\n"
    "styles = [{ code = \"XLT\", name = \"Late\" }, { code = \"X2\", name = \"\"\"Two\"\"\" }]\n\n[keys]\nvocal = \"v\"\n"
    "\"a.b\" = 'x'\n",
    "s = \"\"\"\nmulti \\\n  line \"quoted\"\"\"\"\nl = '''\nraw ''\n'''\nt = { a.b = 1, c = [1, 2.5, -inf, 0xff] }\r\n"
    "[a . \"b\"]\r\nk = true # c\r\n",
};

// No snippet may be empty, because mutate takes front() of one when it replaces a byte. The lone
// CR, the 0xFF byte and the control byte 0x01 are there to make texts that must be refused.
const std::vector<std::string> snippets = {
    "\"", "'", "\"\"\"", "'''", "[", "]", "[[", "]]", "{", "}", "=", " = ", ",", ".", "#", "# c", "\n", "\r\n",
    "\r", "\t", " ", "\\", "\\n", "\\u00e9", "x", "1", "0x1F", "1_000", "inf", "nan", "true", "1979-05-27",
    " 07:32:00", "{ a = 1 }", "[1, [2]]", "\n[t]\n", "\n[[folder]]\n", "\nk = 1\n", "\xC3\xA9", "\xFF", "\x01",
};

std::string mutate(std::string text, std::mt19937& rng) {
  const int steps = 1 + static_cast<int>(rng() % 3);
  for (int s = 0; s < steps; ++s) {
    // The position may equal the size, which lets an insert append. It is drawn anew for each step
    // because the step before may have changed the length.
    const std::size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
    switch (rng() % 4) {
      case 0:  // insert a snippet
        text.insert(at, snippets[rng() % snippets.size()]);
        break;
      case 1:  // delete a short span
        // Clamping to the last byte makes sure something is deleted when the position is the end;
        // a count that runs past the end is cut by erase.
        if (!text.empty()) text.erase(std::min(at, text.size() - 1), 1 + rng() % 6);
        break;
      case 2:  // replace one byte
        if (at < text.size()) text[at] = snippets[rng() % snippets.size()].front();
        break;
      default: {  // repeat a line
        // Searching back from at - 1 makes a newline at the position itself count as the end of
        // its line. In "a\nb\n" with at = 2, b is 2 and e is 4, so "b\n" is repeated.
        const auto begin = text.rfind('\n', at == 0 ? 0 : at - 1);
        const auto end = text.find('\n', at);
        const auto b = begin == std::string::npos ? 0 : begin + 1;
        const auto e = end == std::string::npos ? text.size() : end + 1;
        // The span is empty when the position is after a final newline, or at 0 in a text that
        // opens with a newline.
        if (b < e) text.insert(b, text.substr(b, e - b));
      }
    }
  }
  return text;
}

// A few edits of the kinds the configuration and taxonomy code make, chosen at random.
void edit(te::Document& doc, std::mt19937& rng) {
  static const std::vector<std::string> keys = {"bind", "name", "k", "allowed_logins", "x y", "a.b", "folder", "keys"};
  static const std::vector<std::string> names = {"server", "auth", "keys", "t", "a", "folder", "genre"};
  const auto& key = keys[rng() % keys.size()];
  const auto& name = names[rng() % names.size()];
  // The string holds a quote, line ends and a table header: written without escaping it would open
  // a table x.
  const te::Value value = rng() % 2 ? te::Value("v\"\n[x]\nk = 1") : te::Value::strings({"a", "b'\\"});
  switch (rng() % 6) {
    case 0: doc.root().set(key, value); break;
    case 1:
      if (auto t = doc.table(name)) t->set(key, value);
      break;
    case 2:
      if (auto t = doc.table(name)) t->remove(key);
      break;
    case 3: doc.array_of_tables(name).append().set(key, value); break;
    case 4: {
      auto aot = doc.array_of_tables(name);
      if (aot.size() > 0) aot.remove(aot.tables().front());
      break;
    }
    default: doc.remove(name);
  }
}

TEST(TomlEditFuzz, EveryTextRoundTripsOrIsRefusedCleanly) {
  // MORVEL_FUZZ_ITERATIONS and MORVEL_FUZZ_SEED run it longer or elsewhere by hand.
  const char* iterations_env = std::getenv("MORVEL_FUZZ_ITERATIONS");
  const char* seed_env = std::getenv("MORVEL_FUZZ_SEED");
  // A value that is not a number gives 0 from atoi; the loop is then skipped and the counts at the
  // end fail the test.
  const int iterations = iterations_env ? std::atoi(iterations_env) : 6000;
  std::mt19937 rng(seed_env ? static_cast<unsigned>(std::atoi(seed_env)) : 20261214U);
  int accepted = 0;
  int refused = 0;
  for (int i = 0; i < iterations; ++i) {
    const std::string text = mutate(seeds[static_cast<std::size_t>(i) % seeds.size()], rng);
    // The verdict is taken before parsing, so that a Document and a ParseError can both be held
    // against it.
    const bool valid = !te::check(text).has_value();
    try {
      auto doc = te::Document::parse(text);
      ASSERT_TRUE(valid) << text;
      ASSERT_EQ(doc.print(), text);
      ++accepted;
      for (int e = 0; e < 3; ++e) {
        try {
          edit(doc, rng);
        } catch (const te::EditError&) {
        }
        // The three edits pile up on one document. A refused edit is fine, but the document must
        // still print valid TOML after it.
        ASSERT_NO_THROW((void)doc.print_checked()) << "before: " << text << "\nafter: " << doc.print();
      }
    } catch (const te::ParseError& e) {
      ASSERT_FALSE(valid) << "toml++ reads this text but the editor refused it (" << e.what() << "):\n" << text;
      ++refused;
    }
  }
  // With 6000 iterations both counts must pass 500. This notices mutations that have become so
  // mild or so harsh that one of the two outcomes is hardly tried.
  EXPECT_GT(accepted, iterations / 12);
  EXPECT_GT(refused, iterations / 12);
  std::cout << accepted << " texts read, " << refused << " refused\n";
}

}  // namespace toml_edit_fuzz_test
