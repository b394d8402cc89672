// Loading taxonomy.toml (the starter file, conversion with its backup, unreadable and invalid files)
// and saving edited documents (validation, clashes, write failures, concurrent saves).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "morvel_core/durable_write.hpp"
#include "morvel_core/log.hpp"
#include "morvel_core/taxonomy.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace morvel_core::taxonomy;
using morvel_test::read_file;
using Kind = TaxonomyError::Kind;
namespace fs = std::filesystem;

// Collects the log of a test for as long as it lives. Declare it before the calls whose messages
// are wanted.
struct LogCapture {
  // Messages pile up here over the whole test. Clear it to look at one step alone.
  std::string lines;
  LogCapture() {
    // Lets the core's messages through down to debug level before the capture begins.
    morvel_core::log::set_filter("morvel_core=debug");
    morvel_core::log::capture_for_tests(&lines);
  }
  ~LogCapture() {
    // The log holds a pointer to lines, so it must let go before this object ends. Otherwise later
    // messages would be written to a string that no longer exists.
    morvel_core::log::capture_for_tests(nullptr);
    morvel_core::log::set_filter("");
  }
};

// Returns the error a load ends with, so that a test can check its kind, file and message one by
// one.
TaxonomyError load_error(const fs::path& dir) {
  try {
    Taxonomy::load_or_seed(dir);
  } catch (const TaxonomyError& e) {
    return e;
  }
  ADD_FAILURE() << "loaded";
  // Gives the caller something to compare after an unexpected success. The tests here expect Parse
  // or Read, so an Invalid error fails their check of the kind as well.
  return TaxonomyError::invalid("");
}

TEST(TaxonomyLoad, SeedsAStarterFileThatLoadsBack) {
  morvel_test::TempDir dir;
  // Two levels that don't exist yet: the first load has to create the folders as well as the file.
  const fs::path config = dir / "new" / "config";
  LogCapture log;
  const auto seeded = Taxonomy::load_or_seed(config);
  const fs::path file = config / "taxonomy.toml";
  EXPECT_EQ(read_file(file), starter_text());
  EXPECT_EQ(seeded->file(), file);
  EXPECT_EQ(seeded->text(), starter_text());
  // The seeded taxonomy must be the one that the starter text gives when built directly, with no
  // extra state from having been seeded.
  EXPECT_EQ(*seeded, *Taxonomy::build(starter_text(), file));
  EXPECT_THAT(log.lines, testing::HasSubstr("wrote the starter taxonomy file=" + file.string()));
  // Counts the labels that have a shortcut once the starter file is applied. Giving a label a key
  // in the starter text, or taking one away, changes this number.
  int keyed = 0;
  for (const Label& l : seeded->labels()) keyed += l.key ? 1 : 0;
  EXPECT_EQ(keyed, 8);
  for (const Genre& g : seeded->genres()) EXPECT_FALSE(g.hidden);

  // A second load writes nothing and finds the same taxonomy.
  log.lines.clear();
  const auto again = Taxonomy::load_or_seed(config);
  EXPECT_EQ(*again, *seeded);
  // The log was cleared after the first load, so this covers the second one only.
  EXPECT_THAT(log.lines, testing::Not(testing::HasSubstr("starter")));
}

// An empty file is a choice of the user's, unlike a missing one, and isn't filled with the starter
// text. The standard is still there in full: vocal has its key "v" without any [keys] table.
TEST(TaxonomyLoad, AnEmptyFileIsKept) {
  morvel_test::TempDir dir;
  dir.write("taxonomy.toml", "");
  const auto t = Taxonomy::load_or_seed(dir.path());
  EXPECT_EQ(read_file(dir / "taxonomy.toml"), "");
  EXPECT_EQ(t->label("vocal")->key, "v");
}

// Whatever is wrong with the file, the user must find it again as it was, and the error must say
// which file it is.
TEST(TaxonomyLoad, BadFilesAreNamedAndNeverOverwritten) {
  morvel_test::TempDir dir;
  const fs::path file = dir / "taxonomy.toml";
  struct Case {
    std::string text;
    Kind kind;
    std::string what;
  };
  // Each text fails at a different stage: TOML syntax, a missing field, a genre without its
  // family, the conversion of an old file, and reading. The last one holds a byte that isn't valid
  // UTF-8, which counts as unreadable (Read) and not as bad syntax (Parse).
  const std::vector<Case> cases = {
      {"hidden = [\n", Kind::Parse, file.string() + ": "},
      {"[[family]]\nnumber = 90\n", Kind::Parse, file.string() + ": missing field `name`"},
      {"[[genre]]\ncode = \"XAB\"\nname = \"A\"\n", Kind::Parse, file.string() + ": genre XAB needs a family"},
      {"energy = 1\n[[genre]]\ncode = \"AA\"\n", Kind::Parse,
       file.string() + ": couldn't move it to Halvex: missing field `name`"},
      {"hidden = [\"\xff\"]\n", Kind::Read, file.string() + ": can't read it: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    dir.write("taxonomy.toml", c.text);
    const TaxonomyError e = load_error(dir.path());
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.file(), file);
    // Only the beginning is compared, as some messages go on with details that aren't fixed here.
    EXPECT_THAT(e.what(), testing::StartsWith(c.what));
    EXPECT_EQ(read_file(file), c.text);
    // Matters most for the text with `energy`: it is taken for an old file, but its conversion
    // fails, and that has to happen before a backup is made.
    EXPECT_FALSE(fs::exists(dir / "taxonomy.toml.pre-hvk"));
    EXPECT_FALSE(fs::exists(dir / "taxonomy.toml.morvel-tmp"));
  }
  // A folder in its place can't be read.
  fs::remove(file);
  // The file has to be removed first, because a folder can't be created over it. The load must
  // then report Read and not treat the path as missing.
  fs::create_directory(file);
  EXPECT_EQ(load_error(dir.path()).kind(), Kind::Read);
}

TEST(TaxonomyLoad, StarterAndBackupNeverReplaceAFile) {
  morvel_test::TempDir dir;
  // A link to a file that does not exist: nothing is created through it.
  fs::create_symlink(dir / "elsewhere.toml", dir / "taxonomy.toml");
  // A check that follows the link would call the file missing and seed it, creating
  // elsewhere.toml. The load has to notice the link itself and report that it can't read it.
  EXPECT_EQ(load_error(dir.path()).kind(), Kind::Read);
  EXPECT_FALSE(fs::exists(dir / "elsewhere.toml"));

  // create_new returns false when the path is taken and leaves the content alone, and true when it
  // made the file.
  EXPECT_FALSE(morvel_core::durable_write::create_new(dir.write("a.toml", "mine"), "other"));
  EXPECT_EQ(read_file(dir / "a.toml"), "mine");
  EXPECT_TRUE(morvel_core::durable_write::create_new(dir / "b.toml", "new"));
  EXPECT_EQ(read_file(dir / "b.toml"), "new");
}

// Follows an old file through its conversion, a second load and the return of another old file.
TEST(TaxonomyLoad, ConvertsAPreStandardFileOnceAndKeepsTheFirstBackup) {
  morvel_test::TempDir dir;
  const std::string first = "# old\nenergy = [1, 2]\n[[genre]]\ncode = \"BAL\"\nname = \"Baile\"\n";
  const std::string second = "[energy]\nlevels = 5\n";
  LogCapture log;
  dir.write("taxonomy.toml", first);
  const auto t = Taxonomy::load_or_seed(dir.path());
  const std::string converted = read_file(dir / "taxonomy.toml");
  EXPECT_EQ(converted, convert_pre_hvk(first));
  EXPECT_EQ(t->text(), converted);
  // The backup holds the original text, with the comment and the energy values that a conversion
  // may drop.
  EXPECT_EQ(read_file(dir / "taxonomy.toml.pre-hvk"), first);
  EXPECT_FALSE(fs::exists(dir / "taxonomy.toml.morvel-tmp"));
  EXPECT_THAT(log.lines, testing::HasSubstr("taxonomy.toml now holds only your additions to Halvex file=" +
                                            (dir / "taxonomy.toml").string() +
                                            " backup=" + (dir / "taxonomy.toml.pre-hvk").string()));
  EXPECT_THAT(log.lines, testing::HasSubstr("tags with BAL read as XBAL"));
  // The user's BAL became XBAL, but albums tagged before still say BAL. Reading "90 BAL Baile"
  // must lead to the new code.
  EXPECT_EQ(t->read_album("90 BAL Baile").code, "XBAL");

  // Loading again converts nothing; an old file put back is converted, and the first backup stays.
  EXPECT_EQ(*Taxonomy::load_or_seed(dir.path()), *t);
  dir.write("taxonomy.toml", second);
  Taxonomy::load_or_seed(dir.path());
  EXPECT_EQ(read_file(dir / "taxonomy.toml"), convert_pre_hvk(second));
  // The second conversion finds a backup already there and leaves it, so the user's earliest file
  // is the one that survives.
  EXPECT_EQ(read_file(dir / "taxonomy.toml.pre-hvk"), first);

  // Only a top-level `energy` marks an old file.
  for (const std::string text : {"[[energy]]\nlevel = 1\n", "energy = 1\n"}) {
    dir.write("taxonomy.toml", text);
    // An array of tables and a plain value mark an old file just as the [energy] table in `second`
    // does, and all three convert to the same text.
    EXPECT_EQ(Taxonomy::load_or_seed(dir.path())->text(), convert_pre_hvk(second));
  }
  dir.write("taxonomy.toml", "[other]\nenergy = 1\n");
  // Here `energy` belongs to another table, so the text comes back unchanged.
  EXPECT_EQ(Taxonomy::load_or_seed(dir.path())->text(), "[other]\nenergy = 1\n");
}

TEST(TaxonomySave, RefusesInvalidTextsAndNewClashes) {
  morvel_test::TempDir dir;
  // The file already has a clash: XAB's search finds XABC.
  const std::string text =
      "[[family]]\nnumber = 90\nname = \"Edits\"\n[[genre]]\ncode = \"XAB\"\nname = \"A\"\nfamily = \"Edits\"\n"
      "[[genre]]\ncode = \"XABC\"\nname = \"B\"\nfamily = \"Edits\"\n";
  dir.write("taxonomy.toml", text);
  const auto t = Taxonomy::load_or_seed(dir.path());
  // The clash is there from the start. The saves below are measured against it: one more is
  // refused, the same one is accepted.
  ASSERT_EQ(t->search_clashes().size(), 1u);

  // Applies a change to a copy of the document, tries to save it and returns the refusal's
  // message. If the save goes through it returns "(saved)", so the comparison fails with a
  // readable text.
  const auto refused = [&](const std::function<void(morvel_core::toml_edit::Document&)>& change) {
    auto doc = t->doc();
    change(doc);
    try {
      t->commit(std::move(doc));
    } catch (const TaxonomyError& e) {
      EXPECT_EQ(e.kind(), Kind::Invalid);
      EXPECT_EQ(read_file(dir / "taxonomy.toml"), text);
      return std::string(e.what());
    }
    return std::string("(saved)");
  };
  EXPECT_EQ(refused([](auto& doc) { doc.array_of_tables("genre").tables()[1].set("family", "Nowhere"); }),
            "genre XABC: there's no family \"Nowhere\"");
  // E3 is the text an Album search uses for an energy, so a genre name that contains it would turn
  // up among the results. This clash is new and is refused, while the one between XAB and XABC
  // isn't mentioned.
  EXPECT_EQ(refused([](auto& doc) { doc.array_of_tables("genre").tables()[0].set("name", "Side E3"); }),
            "Searching Album for E3 would also find \"90 XAB Side E3\". Pick another code or name.");

  // A save that keeps the clash it had goes through.
  auto doc = t->doc();
  // Hiding XAB leaves the clash count as it was, so the user isn't locked out of saving by a clash
  // already in the file.
  doc.root().set("hidden", morvel_core::toml_edit::Value::strings({"XAB"}));
  const auto saved = t->commit(std::move(doc));
  EXPECT_TRUE(saved->genre("XAB")->hidden);
  EXPECT_EQ(read_file(dir / "taxonomy.toml"), saved->text());
  EXPECT_EQ(saved->file(), t->file());
}

TEST(TaxonomySave, AFailedWriteNamesTheFile) {
  morvel_test::TempDir dir;
  const auto t = Taxonomy::load_or_seed(dir / "gone");
  // Loading created the folder and the starter file. Removing it leaves a valid taxonomy in memory
  // with nowhere to be saved.
  fs::remove_all(dir / "gone");
  try {
    // The edit itself breaks no rule, so the error comes from the write and not from validation.
    t->add_family({"Edits", {}, {}});
    ADD_FAILURE();
  } catch (const TaxonomyError& e) {
    EXPECT_EQ(e.kind(), Kind::Write);
    EXPECT_THAT(e.what(), testing::StartsWith("can't save " + (dir / "gone" / "taxonomy.toml").string() + ": "));
  }
  // Saving doesn't bring back a folder that was removed, unlike the first load, which creates it.
  EXPECT_FALSE(fs::exists(dir / "gone"));
}

// All saves use the same temporary name, so they have to take turns. Without that, one could move
// or truncate what another is still writing.
TEST(TaxonomySave, ConcurrentSavesAndLoadsShareTheTemporaryFileSafely) {
  morvel_test::TempDir dir;
  const auto start = Taxonomy::load_or_seed(dir.path());
  std::atomic<int> failures = 0;
  std::atomic<bool> done = false;
  // One slot for each thread, sized beforehand, so the threads write to separate strings and need
  // no lock.
  std::vector<std::string> written(16);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < written.size(); ++i) {
    threads.emplace_back([&, i] {
      try {
        // All threads edit `start` and not each other's result, so each text has one new label, t0
        // to t15. The last save wins and the file ends up with just one of them.
        written[i] = start->add_label({"t" + std::to_string(i), "T", {}, {}, {}})->text();
      } catch (const std::exception& e) {
        ++failures;
        ADD_FAILURE() << e.what();
      }
    });
  }
  // A watcher reloading meanwhile always finds a whole file.
  std::thread watcher([&] {
    while (!done) {
      try {
        Taxonomy::load_or_seed(dir.path());
      } catch (const std::exception& e) {
        ++failures;
        ADD_FAILURE() << e.what();
      }
    }
  });
  // The writers are joined before done is set, so the watcher keeps loading until the last save is
  // over.
  for (auto& t : threads) t.join();
  done = true;
  watcher.join();
  EXPECT_EQ(failures, 0);
  const std::set<std::string> texts(written.begin(), written.end());
  // The file must be one of the saved texts in full. A mixture of two or a cut-off one wouldn't be
  // in the set.
  EXPECT_TRUE(texts.contains(read_file(dir / "taxonomy.toml")));
  EXPECT_FALSE(fs::exists(dir / "taxonomy.toml.morvel-tmp"));
}

}  // namespace
