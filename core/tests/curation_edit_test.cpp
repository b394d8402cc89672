// Track edits: checks before anything is written, one transaction for every track, labels, and the
// genre and label lookups of taxonomy edits.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <sqlite3.h>

#include "morvel_core/curation/edits.hpp"
#include "morvel_core/db/schema.hpp"
#include "support/statement_journals.hpp"
#include "support/temp_dir.hpp"
#include "support/track_rows.hpp"

namespace curation_edit_test {

namespace curation = morvel_core::curation;
using curation::PatchError;
using curation::TrackPatch;
using morvel_test::column;
using morvel_test::insert;
using morvel_test::track;

// Follows track edits from a JSON text through TrackPatch to the stored rows. The Edits fixture
// holds three tracks in memory, turns a refusal into its kind and text, and takes snapshots to
// show that a refused edit changed nothing. Tests that need two connections, a reopening or a
// count of statement journals use a database file. The remaining ones read patches without a
// database, or rewrite and look up rows by label and genre code. The tests that patch tracks share
// this one taxonomy.
const auto k_tax = morvel_core::taxonomy::Taxonomy::build("", "/cfg/taxonomy.toml");

class Edits : public ::testing::Test {
 protected:
  void SetUp() override {
    // l1 has every field filled that an edit might wrongly clear; i1 is its Inbox counterpart,
    // also waiting to be confirmed, and l2 is left plain.
    auto l1 = track("l1", "/m/Library/1.mp3");
    l1.genre_code = "DNB";
    l1.energy = 3;
    l1.to_confirm = true;
    l1.labels = "vocal";
    l1.foreign_tag = "12 ZZZ Old";
    insert(c_, l1);
    auto i1 = track("i1", "/m/In/R/1.mp3", "inbox");
    i1.to_confirm = true;
    insert(c_, i1);
    insert(c_, track("l2", "/m/Library/2.mp3"));
  }
  std::vector<morvel_core::db::Track> patch(const std::vector<std::string>& ids, const std::string& json) {
    return curation::patch_tracks(c_, *k_tax, ids, TrackPatch::from_json_text(json)).tracks;
  }
  // The kind and text of the refusal of a patch.
  std::pair<PatchError::Kind, std::string> refusal(const std::vector<std::string>& ids, const std::string& json) {
    try {
      patch(ids, json);
    } catch (const PatchError& e) {
      return {e.kind(), e.what()};
    }
    // Reached only when the patch went through. The text "accepted" matches no expected message,
    // so an edit that should have been refused fails the comparison. Other exception types are not
    // caught.
    return {PatchError::Kind::Db, "accepted"};
  }
  // What the patch must not have touched.
  std::string snapshot() {
    // The separator keeps neighbouring values apart, so a change in one column can't be hidden by
    // a change in the next.
    std::string out;
    for (const auto& id : {"l1", "i1", "l2"})
      for (const auto& col : {"genre_code", "energy", "rating", "liked", "labels", "to_confirm", "foreign_tag"})
        out += column(c_, id, col) + "|";
    return out;
  }
  morvel_core::db::Connection c_ = morvel_test::memory_db();
};

TEST_F(Edits, ClearingTheGenreDropsTheForeignTagAndNothingElse) {
  const auto t = patch({"l1"}, R"({"genre_code": ""})");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].genre_code, std::nullopt);
  // The foreign tag goes together with the genre, while the energy, the labels and the mark to
  // confirm stay as SetUp wrote them.
  EXPECT_EQ(t[0].foreign_tag, std::nullopt);
  EXPECT_EQ(t[0].energy, 3);
  EXPECT_EQ(t[0].labels, std::vector<std::string>{"vocal"});
  EXPECT_TRUE(t[0].to_confirm);
}

TEST_F(Edits, EnergyConfirmsALibraryPickOnly) {
  EXPECT_TRUE(patch({"l1"}, R"({"genre_code": "DNB.LIQ"})")[0].to_confirm);  // a genre alone confirms nothing
  const auto t = patch({"i1", "l1"}, R"({"energy": 4, "rating": 5, "liked": true})");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].id, "i1");  // in the order of the ids
  // The same energy edit leaves the Inbox track waiting and confirms the library track.
  EXPECT_TRUE(t[0].to_confirm);
  EXPECT_FALSE(t[1].to_confirm);
  // Set by the first patch; a key that is absent from the second one leaves its column alone.
  EXPECT_EQ(t[1].genre_code, "DNB.LIQ");
  EXPECT_EQ(t[1].energy, 4);
  EXPECT_EQ(t[1].rating, 5);
  EXPECT_TRUE(t[1].liked);
}

TEST_F(Edits, RefusalsChangeNothing) {
  const std::string before = snapshot();
  using K = PatchError::Kind;
  // The numbers lie just outside what is accepted, such as -1 and 6 for a rating. In the cases
  // with several ids at least one track exists, so a check made in the middle of writing would
  // leave a trace in the snapshot. The last two show that the values are checked before the ids: a
  // bad genre wins over an unknown track, and a bad energy is refused even with no ids at all.
  const struct {
    std::vector<std::string> ids;
    std::string json;
    K kind;
    std::string text;
  } cases[] = {
      {{"l1"}, R"({"genre_code": "ZZZ"})", K::UnknownGenre, "no genre with code ZZZ"},
      {{"l1"}, R"({"genre_code": "DNB.ZZZ"})", K::UnknownGenre, "no genre with code DNB.ZZZ"},
      {{"l1"}, R"({"genre_code": "dnb"})", K::UnknownGenre, "no genre with code dnb"},
      {{"l1"}, R"({"energy": 0})", K::UnknownEnergy, "no energy level 0"},
      {{"l1"}, R"({"energy": 6})", K::UnknownEnergy, "no energy level 6"},
      {{"l1"}, R"({"rating": -1})", K::Rating, "rating must be 0 to 5"},
      {{"l1"}, R"({"rating": 6})", K::Rating, "rating must be 0 to 5"},
      {{"l1", "nope", "l2"}, R"({"rating": 2, "add_labels": ["edit"]})", K::NotFound, "track not found"},
      {{"l1", "l2"}, R"({"rating": 2, "remove_labels": ["nope"]})", K::Labels, "no label nope"},
      // The first failing check decides.
      {{"nope"}, R"({"rating": 9, "genre_code": "ZZZ"})", K::UnknownGenre, "no genre with code ZZZ"},
      {{}, R"({"energy": 9})", K::UnknownEnergy, "no energy level 9"},
  };
  for (const auto& c : cases) {
    const auto [kind, text] = refusal(c.ids, c.json);
    EXPECT_EQ(kind, c.kind) << c.json;
    EXPECT_EQ(text, c.text) << c.json;
  }
  // One comparison after all the cases is enough, since a change made by any of them would still
  // show.
  EXPECT_EQ(snapshot(), before);
  // A valid patch for no tracks is not an error and gives an empty result.
  EXPECT_TRUE(patch({}, R"({"rating": 3})").empty());

  EXPECT_STREQ(PatchError::retired("DNB", "DBS").what(), "DNB is retired from Halvex: use DBS");
  EXPECT_STREQ(PatchError::retired("DNB", std::nullopt).what(), "DNB is retired from Halvex");
}

TEST_F(Edits, ADatabaseFailureInsideTheTransactionRollsEveryTrackBack) {
  // The trigger hits l2, the last id, when l1 and i1 have had their turn. RAISE(ABORT) takes back
  // only the failing statement, so the earlier rows depend on the rollback of the whole
  // transaction.
  c_.exec("CREATE TEMP TRIGGER boom BEFORE UPDATE OF rating ON tracks WHEN NEW.id = 'l2' "
          "BEGIN SELECT RAISE(ABORT, 'boom'); END");
  const std::string before = snapshot();
  const auto [kind, text] = refusal({"l1", "i1", "l2"}, R"({"rating": 4, "energy": 2, "add_labels": ["edit"]})");
  EXPECT_EQ(kind, PatchError::Kind::Db);
  // The database's own message has to survive inside the PatchError.
  EXPECT_NE(text.find("boom"), std::string::npos);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(Edits, LabelsFollowTheTaxonomysLabelChange) {
  // "labels" sets the new base and "add_labels" is applied on top. The expected list comes from
  // the taxonomy itself, so the test doesn't fix an order of its own.
  const auto replaced = patch({"l1"}, R"({"labels": ["vocal"], "add_labels": ["edit"]})");
  EXPECT_EQ(replaced[0].labels, k_tax->change_labels({}, {"vocal", "edit"}, {}));
  // An added label replaces the others of its group; removals come first.
  const auto t = patch({"l1", "l2"}, R"({"add_labels": ["inst"], "remove_labels": ["edit"]})");
  // l1 carried vocal and edit: edit is removed, then inst takes the place of vocal. l2 never had
  // edit, and removing a label that a track lacks is no error.
  EXPECT_EQ(t[0].labels, std::vector<std::string>{"inst"});
  EXPECT_EQ(t[1].labels, std::vector<std::string>{"inst"});
  EXPECT_EQ(column(c_, "l1", "labels"), "inst");
  // An empty list clears the labels, unlike a missing key, which keeps them.
  EXPECT_TRUE(patch({"l1"}, R"({"labels": []})")[0].labels.empty());
}

// Two label edits of one track on two connections, the second committed between the first one's
// read and its write: both labels stay.
TEST(EditsConcurrently, TwoLabelEditsOfOneTrackBothLand) {
  morvel_test::TempDir dir;
  const std::string path = (dir.path() / "morvel.db").string();
  // Two connections to one file, because the locking between them is what is tested.
  auto first = morvel_core::db::open(path);
  auto second = morvel_core::db::open(path);
  insert(first, track("l2", "/m/Library/2.mp3"));

  std::thread other;
  // Runs the other edit as the first edit's first UPDATE starts, and gives it time to commit.
  const auto on_update = [](unsigned, void* ctx, void* stmt, void*) -> int {
    const std::string sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    auto& start = *static_cast<std::function<void()>*>(ctx);
    // exchange empties start before the old function is called, so the hook acts on the first
    // UPDATE only. A second run would assign to a thread that is still joinable, which ends the
    // program.
    if (sql.starts_with("UPDATE") && start) std::exchange(start, nullptr)();
    return 0;
  };
  std::function<void()> start = [&] {
    // The second edit needs its own thread: if the first connection already holds the write lock,
    // it has to wait, and on this thread the first edit could then never finish.
    other = std::thread([&] {
      EXPECT_NO_THROW(curation::patch_tracks(second, *k_tax, {"l2"}, TrackPatch::from_json_text(R"({"add_labels": ["edit"]})")));
    });
    // Long enough for the second edit to commit if no lock holds it back. An edit that had read
    // its labels outside the write transaction would then overwrite the other one's label.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  };
  // The hook receives the address of start, so both must live until tracing is switched off again
  // below.
  sqlite3_trace_v2(first.handle(), SQLITE_TRACE_STMT, on_update, &start);
  curation::patch_tracks(first, *k_tax, {"l2"}, TrackPatch::from_json_text(R"({"add_labels": ["vocal"]})"));
  sqlite3_trace_v2(first.handle(), 0, nullptr, nullptr);
  // The second edit may still be waiting for the lock at this point, so the labels are read only
  // after it has ended.
  other.join();
  const std::string labels = column(first, "l2", "labels");
  EXPECT_NE(labels.find("vocal"), std::string::npos) << labels;
  EXPECT_NE(labels.find("edit"), std::string::npos) << labels;
}

TEST(TrackPatchJson, ReadsKeysAndRefusesDuplicates) {
  const auto p = TrackPatch::from_json_text(
      R"({"genre_code": "HSE", "energy": null, "liked": false, "labels": ["a"], "other": {"energy": 1, "x": 2}})");
  EXPECT_EQ(p.genre_code, "HSE");
  // null reads like an absent key, and the energy inside "other" is neither taken over nor counted
  // as a duplicate.
  EXPECT_EQ(p.energy, std::nullopt);
  // false is a value to be written, not the absence of one.
  EXPECT_EQ(p.liked, false);
  EXPECT_EQ(p.labels, std::vector<std::string>{"a"});
  EXPECT_TRUE(p.tag_relevant());
  EXPECT_FALSE(TrackPatch::from_json_text(R"({"rating": 1, "liked": true})").tag_relevant());
  // The presence of the key decides, even when its list is empty.
  EXPECT_TRUE(TrackPatch::from_json_text(R"({"add_labels": []})").tag_relevant());

  // 4294967296 is 2 to the power of 32, one more than any 32-bit integer can hold, so it must be
  // refused and not wrapped to 0.
  const std::pair<std::string, std::string> bad[] = {
      {R"({"energy": 1, "rating": 2, "energy": 3})", "duplicate field `energy`"},
      {R"({"energy": "3"})", "invalid type for `energy`: expected a 32-bit integer"},
      {R"({"rating": 4294967296})", "invalid type for `rating`: expected a 32-bit integer"},
      {R"({"rating": 1.5})", "invalid type for `rating`: expected a 32-bit integer"},
      {R"({"labels": ["a", 1]})", "invalid type for `labels`: expected a list of strings"},
      {R"({"liked": 1})", "invalid type for `liked`: expected a boolean"},
      {R"([1])", "invalid type: expected an object"},
  };
  for (const auto& [json, message] : bad) {
    try {
      TrackPatch::from_json_text(json);
      // Reached only when the bad text was read without an exception.
      ADD_FAILURE() << json;
    } catch (const curation::PatchReadError& e) {
      EXPECT_EQ(std::string(e.what()), message) << json;
    }
  }
  // Equal keys in different objects are no duplicates.
  EXPECT_EQ(TrackPatch::from_json_text(R"({"x": {"energy": 1}, "energy": 2})").energy, 2);
}

TEST(LabelChanges, RenameRewritesEveryCarrierAndReturnsLibraryTracks) {
  auto c = morvel_test::memory_db();
  const auto with_labels = [&](std::string id, std::string role, std::string labels) {
    auto r = track(id, "/m/" + id + ".mp3", role);
    r.labels = std::move(labels);
    insert(c, r);
  };
  with_labels("a", "library", "vocal mix remix");
  with_labels("b", "inbox", "mix");
  // Both words merely contain "mix", and the double space would vanish if the row were split and
  // joined again; the row must come through untouched.
  with_labels("c", "library", "mixx  remixed");
  with_labels("d", "library", "mix mix");
  auto ids = curation::rename_label(c, "mix", "remix");
  std::sort(ids.begin(), ids.end());
  // b is rewritten as well but not returned, because it is an Inbox track. The ids are sorted
  // first so that the test doesn't depend on their order.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "d"}));
  // The track already had remix, so the renamed label merges with it; in the same way "mix mix" of
  // track d ends as a single remix.
  EXPECT_EQ(column(c, "a", "labels"), "vocal remix");
  EXPECT_EQ(column(c, "b", "labels"), "remix");
  EXPECT_EQ(column(c, "c", "labels"), "mixx  remixed");
  EXPECT_EQ(column(c, "d", "labels"), "remix");

  with_labels("e", "library", "vocal mix remix");
  // Without a new name the label is dropped. Only e is returned, since the first rename left no
  // other track with mix.
  EXPECT_EQ(curation::rename_label(c, "mix", std::nullopt), std::vector<std::string>{"e"});
  EXPECT_EQ(column(c, "e", "labels"), "vocal remix");

  auto carriers = curation::tracks_with_label(c, "remix");
  std::sort(carriers.begin(), carriers.end());
  EXPECT_EQ(carriers, (std::vector<std::string>{"a", "d", "e"}));  // not the Inbox track b
}

// Every edit of a track's row, a bulk edit's and a label rename's, is written without a statement
// journal (with one, the revision trigger made each row's edit spill a copy of the pages it
// touched to a temporary file), and the revision still grows with each change, across a reopening.
TEST(EditsInBulk, AreWrittenWithoutAStatementJournalAndEachChangeGrowsTheRevision) {
  morvel_test::TempDir dir;
  // Declared before the connections so that it outlives them; they open the file through the VFS
  // whose name it supplies.
  morvel_test::StatementJournalCount journals;
  const std::string path = fmt::format("file:{}?vfs={}", (dir.path() / "morvel.db").string(), journals.name());
  std::vector<std::string> ids;
  const auto revisions = [&](morvel_core::db::Connection& c) {
    std::set<std::string> seen;
    // A set folds equal values together, so a single element means that all 600 rows stand at the
    // same revision.
    for (const auto& id : ids) seen.insert(column(c, id, "revision"));
    return seen;
  };
  {
    auto c = morvel_core::db::open(path);
    c.transaction([&] {
      for (int i = 0; i < 600; ++i) {
        ids.push_back(fmt::format("t{:03}", i));
        auto r = track(ids.back(), fmt::format("/m/Library/{:03}.mp3", i));
        // Fifty tracks share a batch: i / 50 runs from 0 to 11, which gives 20260000 to 20260011.
        r.batch = fmt::format("2026{:04}", i / 50);
        r.labels = "vocal";
        insert(c, r);
      }
    });
    // The count starts after the inserts, so journals opened while filling the table don't matter.
    const int before = journals.opened();
    TrackPatch p;
    p.add_labels = std::vector<std::string>{"edit"};
    p.energy = 3;
    p.rating = 4;
    p.liked = true;
    p.genre_code = "DNB";
    const auto edited = curation::patch_tracks(c, *k_tax, ids, p).tracks;
    EXPECT_EQ(journals.opened(), before) << "a bulk edit";
    EXPECT_EQ(edited.back().labels.size(), 2u);
    // Five fields changed in every row, yet the revision grew by one and not by one for each
    // field.
    EXPECT_EQ(revisions(c), std::set<std::string>{"1"}) << "one edit, one change";
    EXPECT_EQ(curation::rename_label(c, "vocal", "warmup").size(), ids.size());
    EXPECT_EQ(journals.opened(), before) << "a label rename";
    EXPECT_EQ(revisions(c), std::set<std::string>{"2"});
    // A change by a statement that doesn't grow the revision itself: the trigger still does.
    c.exec("UPDATE tracks SET title = 'Retitled'");
    EXPECT_EQ(revisions(c), std::set<std::string>{"3"});
  }
  auto c = morvel_core::db::open(path);
  TrackPatch p;
  p.rating = 1;
  curation::patch_tracks(c, *k_tax, ids, p);
  // The count goes on from 3, so it is kept in the file and not in the connection.
  EXPECT_EQ(revisions(c), std::set<std::string>{"4"}) << "after reopening";
}

TEST(GenreLookup, ACodeFindsItselfAndItsStylesAndNoWildcardWidensIt) {
  auto c = morvel_test::memory_db();
  int n = 0;
  // HOUX shares its first letters with HOU but has no dot after them, so it is a genre of its own.
  // HO_, H% and HXU.DEEP are there to catch a lookup that treats the code as a pattern.
  for (const std::string code : {"HOU", "HOU.DEEP", "HOUX", "HOUX.DEEP", "HO_", "H%", "HXU.DEEP"}) {
    ++n;  // every role and state counts
    // The code doubles as the id, which lets the results below be read as codes. HOU lands in the
    // library and HOU.DEEP in the Inbox, and both must be found.
    auto r = track(code, "/m/" + std::to_string(n) + ".mp3", n % 2 ? "library" : "inbox", n == 3 ? "missing" : "ok");
    r.genre_code = code;
    insert(c, r);
  }
  const auto found = [&](std::string_view code) {
    auto ids = curation::tracks_with_genre(c, code);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  EXPECT_EQ(found("HOU"), (std::vector<std::string>{"HOU", "HOU.DEEP"}));
  EXPECT_EQ(found("HOU.DEEP"), std::vector<std::string>{"HOU.DEEP"});
  EXPECT_EQ(found("HO_"), std::vector<std::string>{"HO_"});
  EXPECT_EQ(found("H%"), std::vector<std::string>{"H%"});
  EXPECT_EQ(found("%"), std::vector<std::string>{});
  // As a pattern, H_U would match HOU, and with a style after it HXU.DEEP as well; taken literally
  // it matches nothing.
  EXPECT_EQ(found("H_U"), std::vector<std::string>{});
}

}  // namespace curation_edit_test
