// The track list's taxonomy services against a real database: a family too big for the user's
// list limit still lists, and a genre with references too long to search still answers the others.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/app_fixture.hpp"
#include "support/track_rows.hpp"

namespace {

namespace db = morvel_core::db;

// Stores one row the way a scan would, so a test can query it over HTTP. The file record is built
// from a path under the app's Library folder, its tag fields are overwritten, and the upsert runs
// on the server's own io context while the calling thread waits. The same time, 100, goes in with
// each row, so rows added here tie on it.
void add_track(morvel_test::AppFixture& app, const std::string& name, std::optional<std::string> code,
               const std::string& artist = "Artist", const std::string& title = "Title") {
  auto f = morvel_test::library_file((app.dir / "Library" / name).string());
  f.rel_path = "20261019/" + name;
  f.artist = artist;
  f.title = title;
  // Without a code, album keeps whatever library_file put there; the tests use that for a row
  // without a genre.
  if (code) f.album = std::pair(*code, 3);
  std::promise<void> done;
  boost::asio::co_spawn(
      app.server.io(),
      [&]() -> boost::asio::awaitable<void> {
        // The row is written through the same database handle the server uses, so a request sent
        // after this returns sees it.
        co_await app.state.db([&](db::Connection& c) { db::upsert_scanned(c, f, 100); });
        done.set_value();
      },
      boost::asio::detached);
  // The coroutine holds references to f, app and done, so this function must not return before it
  // has finished with them.
  done.get_future().get();
}

// Only a.mp3 has a genre of the big family: b.mp3 is in another genre and c.mp3 has none, so the
// family filter must give exactly one row.
TEST(ApiTracks, AFamilyOfMoreGenresThanAListMayHoldStillLists) {
  morvel_test::AppFixture app;
  // 1,200 genres in one family: far past the 100 values a user's list may hold.
  std::string additions = "[[family]]\nnumber = 90\nname = \"Edits\"\n";
  for (int i = 0; i < 1200; ++i) {
    // Twelve letters times a hundred numbers give 1,200 distinct codes. For i = 677 the letter is
    // at index 6, "H", and the rest is 77, which makes XH77, the code a.mp3 gets below.
    const std::string code = fmt::format("X{}{:02}", std::string_view("ABCDFGHJKLMN")[static_cast<std::size_t>(i / 100)], i % 100);
    additions += "[[genre]]\ncode = \"" + code + "\"\nname = \"Edit " + code + "\"\nfamily = \"Edits\"\n";
  }
  app.state.set_tax(morvel_core::taxonomy::Taxonomy::parse(additions, app.dir / "config" / "taxonomy.toml"));
  add_track(app, "a.mp3", "XH77");
  add_track(app, "b.mp3", "DNB");
  add_track(app, "c.mp3", std::nullopt);

  const auto page = app.get("/api/tracks?family=Edits");
  ASSERT_EQ(page.status, 200u) << page.body;
  const auto doc = nlohmann::json::parse(page.body);
  EXPECT_EQ(doc["total"], 1);
  EXPECT_EQ(doc["tracks"][0]["genre_code"], "XH77");
  // The crate order must cope with the large family as well, both as a filter here and across the
  // whole list in the next check, where DNB comes ahead of XH77.
  EXPECT_EQ(nlohmann::json::parse(app.get("/api/tracks?family=Edits&sort=crate").body)["total"], 1);
  EXPECT_EQ(nlohmann::json::parse(app.get("/api/tracks?sort=crate").body)["tracks"][0]["genre_code"], "DNB");
}

// The reply has one entry per reference, in the order of the taxonomy file, so index 0 is the
// oversized one and index 1 the one that can match.
TEST(ApiReferences, AReferenceTooLongToSearchFindsNothingAndTheOthersStillMatch) {
  morvel_test::AppFixture app;
  const std::string huge(1500, 'w');
  // The three escaped bytes are the UTF-8 en dash that parts artist from title in a reference.
  app.state.set_tax(morvel_core::taxonomy::Taxonomy::parse(
      "[[family]]\nnumber = 90\nname = \"Edits\"\n[[genre]]\ncode = \"XRF\"\nname = \"Refs\"\nfamily = \"Edits\"\n"
      "references = [\"" + huge + " \xE2\x80\x93 Song (1)\", \"Some One \xE2\x80\x93 Song (2)\"]\n",
      app.dir / "config" / "taxonomy.toml"));
  // The row has no genre code and its title is plain "Song", so the match rests on artist and
  // title, and the "(2)" in the reference doesn't prevent it.
  add_track(app, "a.mp3", std::nullopt, "Some One", "Song");
  const auto r = app.get("/api/taxonomy/genres/XRF/references");
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto doc = nlohmann::json::parse(r.body);
  ASSERT_EQ(doc.size(), 2u);
  // A reference without a match keeps its place with a null track instead of being dropped.
  EXPECT_TRUE(doc[0]["track"].is_null());
  EXPECT_EQ(doc[1]["track"]["artist"], "Some One");
}

}  // namespace

namespace {

// Reports are put straight into the shared scan results, so the numbers are fixed without running
// a scan.
TEST(ApiInbox, SettlingAndScansComeFromTheLatestScanOfEachFolder) {
  morvel_test::AppFixture app;
  app.state.scan_results->with([](auto& reports) {
    morvel_core::scanner::ScanReport inbox;
    inbox.folder = "Inbox";
    inbox.exists = true;
    // The inbox endpoint adds settling and partial, 2 + 1 = 3, while /api/folders gives the 2 by
    // itself.
    inbox.settling = 2;
    inbox.partial = 1;
    reports["Inbox"] = inbox;
    morvel_core::scanner::ScanReport library;
    library.folder = "Library";
    library.settling = 5;  // library folders never count
    reports["Library"] = library;
  });
  const auto settling = [&](const std::string& query) {
    const auto r = app.get("/api/inbox/releases" + query);
    EXPECT_EQ(r.status, 200u) << r.body;
    return nlohmann::json::parse(r.body)["settling"].get<int>();
  };
  EXPECT_EQ(settling(""), 3);
  EXPECT_EQ(settling("?folder=Inbox"), 3);
  // A library folder and an unknown folder both answer 200 with zero, not an error.
  EXPECT_EQ(settling("?folder=Library"), 0);
  EXPECT_EQ(settling("?folder=Nope"), 0);

  const auto folders = nlohmann::json::parse(app.get("/api/folders").body);
  EXPECT_EQ(folders[0]["scan"]["settling"], 2);
  EXPECT_EQ(folders[0]["scan"]["folder"], "Inbox");
  EXPECT_EQ(folders[1]["scan"]["settling"], 5);
  std::filesystem::remove_all(app.dir / "Library");
  EXPECT_EQ(nlohmann::json::parse(app.get("/api/folders").body)[1]["exists"], false);  // still listed
}

}  // namespace

namespace {

// Keeps the order of the page, so comparing the result checks the sorting as well as which rows
// came back.
std::vector<std::string> ids_of(const nlohmann::json& page) {
  std::vector<std::string> out;
  for (const auto& t : page["tracks"]) out.push_back(t["id"]);
  return out;
}

}  // namespace

// The ids choose which rows are sent, while the filter alone decides the total and the order.
TEST(ApiTracks, IdsPickThePageFromTheFilterAndTheTotalStaysTheFilters) {
  morvel_test::AppFixture app;
  add_track(app, "a.mp3", "DNB", "Alpha", "One");
  add_track(app, "b.mp3", "DNB", "Beta", "Two");
  add_track(app, "c.mp3", "HSE", "Gamma", "Three");
  const auto all = nlohmann::json::parse(app.get("/api/tracks?sort=artist").body);
  const auto by_artist = ids_of(all);
  ASSERT_EQ(by_artist.size(), 3u);
  // The ids aren't known beforehand, so they are read off the artist order: Alpha, Beta, Gamma.
  const std::string alpha = by_artist[0], beta = by_artist[1], gamma = by_artist[2];

  struct Case {
    std::string query;
    std::vector<std::string> rows;
    int total;
  };
  // In the first case genre=DNB takes alpha and beta, so gamma is dropped and the total is 2. In
  // the last, an empty ids value asks for no rows, which differs from leaving it out, and the
  // total still counts all 3.
  const std::vector<Case> cases = {
      // The filter's order, whatever the order of the ids; an id the filter doesn't take is left out.
      {"genre=DNB&sort=artist&ids=" + beta + "," + gamma + "," + alpha, {alpha, beta}, 2},
      // Limit and offset don't apply; an unknown id and empty pieces are nothing.
      {"sort=artist&limit=1&offset=2&ids=" + gamma + ",,nope," + alpha, {alpha, gamma}, 3},
      {"q=Gamma&ids=" + alpha + "," + gamma, {gamma}, 1},
      {"ids=", {}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto reply = app.get("/api/tracks?" + c.query);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const auto doc = nlohmann::json::parse(reply.body);
    EXPECT_EQ(ids_of(doc), c.rows);
    EXPECT_EQ(doc["total"], c.total);
    EXPECT_FALSE(doc.contains("counts"));
  }

  // Alpha and a thousand "x" make 1,001 pieces. Only two are distinct, so repeats count towards
  // the limit, and the whole request is refused.
  std::string many = alpha;
  for (int i = 0; i < 1000; ++i) many += ",x";
  const auto refused = app.get("/api/tracks?ids=" + many);
  EXPECT_EQ(refused.status, 400u);
  EXPECT_NE(refused.body.find("ids"), std::string::npos) << refused.body;

  // With counts: those of /api/library/counts for the same filter, beside the rows.
  const auto both = nlohmann::json::parse(app.get("/api/tracks?genre=DNB&counts=true&ids=" + gamma).body);
  // Gamma is HSE, outside the filter, so no row is sent, yet total and counts still describe the
  // two DNB rows.
  EXPECT_EQ(ids_of(both), std::vector<std::string>{});
  EXPECT_EQ(both["total"], 2);
  EXPECT_EQ(both["counts"], nlohmann::json::parse(app.get("/api/library/counts?genre=DNB").body));
  EXPECT_EQ(both["counts"].size(), 2u) << both["counts"];
}

// Rows go in as c, a, b, so the expected a, b, c can't come from the order of insertion.
TEST(ApiTracks, KeysNameEachRowsPathAndAfterPagesOnFromTheRowTheyName) {
  morvel_test::AppFixture app;
  // Found by one scan in the same second: the path alone orders them.
  add_track(app, "c.mp3", "DNB");
  add_track(app, "a.mp3", "DNB");
  add_track(app, "b.mp3", "DNB");
  const auto all = nlohmann::json::parse(app.get("/api/tracks?sort=added&keys=true").body);
  ASSERT_EQ(all["keys"].size(), 3u) << all;
  const std::string dir = (app.dir / "Library").string();
  EXPECT_EQ(all["keys"], nlohmann::json::array({dir + "/a.mp3", dir + "/b.mp3", dir + "/c.mp3"}));
  EXPECT_FALSE(nlohmann::json::parse(app.get("/api/tracks?sort=added").body).contains("keys"));

  // The cursor is the row's first-seen time, a colon and its path. The time alone couldn't tell
  // these three rows apart.
  const std::string after = std::to_string(all["tracks"][0]["first_seen_at"].get<std::int64_t>()) + ":" + all["keys"][0].get<std::string>();
  const auto rest = nlohmann::json::parse(app.get("/api/tracks?sort=added&keys=true&counts=true&after=" + after).body);
  // The row named by the cursor is left out; the page starts with the one after it.
  EXPECT_EQ(ids_of(rest), (std::vector<std::string>{all["tracks"][1]["id"], all["tracks"][2]["id"]}));
  EXPECT_EQ(rest["keys"], nlohmann::json::array({dir + "/b.mp3", dir + "/c.mp3"}));
  // The total covers the whole filter, not just the rows left after the cursor.
  EXPECT_EQ(rest["total"], 3);
  EXPECT_EQ(rest["counts"].size(), 1u);

  // A cursor needs sort=added and both its parts: the first query lacks the sort, the second has a
  // time but no path.
  for (const std::string& query : std::vector<std::string>{"after=" + after, "sort=added&after=100"}) {
    const auto refused = app.get("/api/tracks?" + query);
    EXPECT_EQ(refused.status, 400u) << query;
    EXPECT_NE(refused.body.find("after"), std::string::npos) << refused.body;
  }
}
