// The track edit, To-tag and destination endpoints through the real `morvel serve`.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "morvel_core/db.hpp"
#include "support/app_fixture.hpp"
#include "support/serve_process.hpp"
#include "support/track_rows.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace db = morvel_core::db;

// Starts a real server in a temporary directory for each test, then drives it over HTTP and checks
// three things against each other: the reply, the rows in the database and the events it
// published. Tests add rows through a second connection to the server's own database file and call
// the endpoints, and they read columns back past the server. Since events arrive on their own
// time, tests that expect silence make one more edit that is sure to be news and wait for it
// before looking at the log. The log is cleared between steps so that a wait can't be met by an
// older event.
struct EditServe {
  EditServe() {
    morvel_test::ConfigOptions o;
    // Port 0 lets the system pick a free port, so the tests need no fixed one; the event log asks
    // the server which it got. The 14 is the length of the replaced address, and a config text
    // without it makes replace throw instead of starting on the wrong port.
    o.edit = [](std::string& text) { text.replace(text.find("127.0.0.1:8686"), 14, "127.0.0.1:0"); };
    o.extra = "";
    std::string text = morvel_test::config_text(dir, o);
    // Two recent batches instead of five let the destinations test reach the limit with three old
    // batches. The 18 is the length of the text searched for.
    text.replace(text.find("recent_batches = 5"), 18, "recent_batches = 2");
    dir.write("config/config.toml", text);
    server.emplace(dir);
    // Rows are added only after the first scans are over, as they name files that this fixture
    // never creates.
    server->wait_first_scans();
    conn.emplace(db::Connection::open_file((dir / "data" / "morvel.db").string()));
    events.emplace(server->port());
  }
  // Any role but "inbox" is placed under Library. A given folder changes only the row's folder
  // name; the path still follows the role.
  void add(const std::string& id, const std::string& role, std::optional<std::string> batch = {},
           std::optional<std::string> genre = {}, const std::string& folder = "") {
    auto row = morvel_test::track(id, (dir / (role == "inbox" ? "Inbox" : "Library") / (id + ".mp3")).string(), role);
    row.folder = folder.empty() ? (role == "inbox" ? "Inbox" : "Library") : folder;
    row.batch = std::move(batch);
    row.genre_code = std::move(genre);
    morvel_test::insert(*conn, row);
  }
  std::string col(const std::string& id, const std::string& name) { return morvel_test::column(*conn, id, name); }
  // Keeps the order of the answer, so callers can check order as well as content.
  static std::vector<std::string> ids_of(const json& tracks) {
    std::vector<std::string> out;
    for (const auto& t : tracks) out.push_back(t["id"]);
    return out;
  }

  // Members are destroyed from the last to the first: the event log, the connection and the server
  // go before the directory they work in.
  morvel_test::TempDir dir;
  std::optional<morvel_test::ServeProcess> server;
  std::optional<db::Connection> conn;
  std::optional<morvel_test::EventLog> events;
};

// An answer without an "error" key gives null here, so the comparison in the test fails; a body
// that isn't JSON throws.
json error_of(const morvel_test::Reply& r) { return json::parse(r.body)["error"]; }

TEST(CurationEdits, SingleAndBulkEditsAreAllOrNothing) {
  EditServe f;
  for (const std::string id : {"a", "b", "c"}) f.add(id, "library", "20260101");
  f.add("in", "inbox");

  auto r = f.server->send("PATCH", "/api/tracks/a", json{{"rating", 4}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(json::parse(r.body)["rating"], 4);
  ASSERT_TRUE(f.events->wait_for("track.updated"));

  r = f.server->send("PATCH", "/api/tracks/nope", json{{"rating", 4}});
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(error_of(r)["code"], "track_not_found");
  EXPECT_EQ(error_of(r)["message"], "track not found");
  // A value out of range is a 400 and must leave the row as it was; a value of the wrong type, as
  // the energy "high" below, is a 422.
  r = f.server->send("PATCH", "/api/tracks/b", json{{"rating", 6}});
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(error_of(r)["message"], "rating must be 0 to 5");
  EXPECT_EQ(f.col("b", "rating"), "0");
  r = f.server->send("PATCH", "/api/tracks/b", json{{"genre_code", "X%"}});
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(f.server->send_raw("PATCH", "/api/tracks/b", {{"Content-Type", "application/json"}}, R"({"energy":"high"})").status,
            422u);

  // The unknown id stands after a and b, so an edit applied id by id would have set their energy
  // before it failed. All three still hold 0.
  r = f.server->send("POST", "/api/tracks/bulk", json{{"ids", {"a", "b", "nope", "c"}}, {"patch", {{"energy", 3}}}});
  EXPECT_EQ(r.status, 404u);
  for (const std::string id : {"a", "b", "c"}) EXPECT_EQ(f.col(id, "energy"), "0") << id;

  // The ids are neither sorted nor in the order they were added, and they mix inbox and library:
  // the answer must follow the request's order.
  r = f.server->send("POST", "/api/tracks/bulk", json{{"ids", {"c", "in", "a"}}, {"patch", {{"genre_code", "DNB"}}}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(EditServe::ids_of(json::parse(r.body)), (std::vector<std::string>{"c", "in", "a"}));
  for (const std::string id : {"a", "c", "in"}) EXPECT_EQ(f.col(id, "genre_code"), "DNB") << id;
}

// A bulk edit is one event however many tracks it changed: it names them (up to the events' id
// limit) and the fields it set, with the counts of where they are; never one event per track.
TEST(CurationEdits, ABulkEditIsOneEventNamingItsTracksAndFields) {
  EditServe f;
  std::vector<std::string> many;
  // One transaction around the 1001 inserts saves a commit for each row.
  f.conn->exec("BEGIN");
  for (int i = 0; i < 1001; ++i) {
    many.push_back(fmt::format("t{:04}", i));
    // t0000 to t0002 go in the first batch and the other 998 in the second, which gives the total
    // of 3 checked below.
    f.add(many.back(), "library", i < 3 ? "20260101" : "20260102");
  }
  f.conn->exec("COMMIT");
  f.add("in", "inbox");
  // Two tracks of one batch and an inbox track without any: two folders but a single batch in the
  // event. t0001 is left out for the single edit that follows.
  const std::vector<std::string> few{"t0002", "in", "t0000"};
  const struct {
    std::vector<std::string> ids;
    json patch;
    json fields;
    bool named;
  } cases[] = {
      {few, {{"liked", true}, {"rating", 3}}, json::array({"rating", "liked"}), true},
      {many, {{"rating", 5}}, {"rating"}, false},
  };
  // Goes 1, then 2. t0001 holds 0 before the first PATCH and 5 before the second, after the bulk
  // edit of all library tracks, so both PATCHes change it.
  int rating = 0;
  for (const auto& c : cases) {
    f.events->clear();
    const auto r = f.server->send("POST", "/api/tracks/bulk", json{{"ids", c.ids}, {"patch", c.patch}});
    ASSERT_EQ(r.status, 200u) << r.body.substr(0, 200);
    ASSERT_TRUE(f.events->wait_for("tracks.changed"));
    // Anything a single edit's news would still bring has come by the time a PATCH's has (one
    // that changes the track: a rating it doesn't have yet).
    ASSERT_EQ(f.server->send("PATCH", "/api/tracks/t0001", json{{"rating", ++rating}}).status, 200u);
    ASSERT_TRUE(f.events->wait_for("track.updated"));
    const auto events = f.events->events();
    // The bulk edit's event and the PATCH's, and nothing else: one event per track would make this
    // 4 or more.
    ASSERT_EQ(events.size(), 2u) << c.ids.size() << " ids";
    const json& e = events.front();
    EXPECT_EQ(e["type"], "tracks.changed");
    EXPECT_EQ(e["change"], "edit");
    // The fields come in an order of their own, not the patch's: the first case sends liked before
    // rating and expects rating first.
    EXPECT_EQ(e["fields"], c.fields);
    EXPECT_EQ(e.contains("ids"), c.named) << c.ids.size() << " ids";
    if (c.named) {
      EXPECT_EQ(e["ids"], json(c.ids));
    }
    json folders = json::array();
    for (const auto& folder : e["folders"]) folders.push_back(folder["name"]);
    EXPECT_EQ(folders, (c.named ? json::array({"Inbox", "Library"}) : json::array({"Library"})));
    ASSERT_TRUE(e.contains("batches"));
    EXPECT_EQ(e["batches"].size(), c.named ? 1u : 2u);
    EXPECT_EQ(e["batches"][0]["total"], 3);
    // One track's news brings its document, and its batch's counts (a genre or an energy moves them).
    const json& one = events.back();
    EXPECT_EQ(one["data"]["id"], "t0001");
    // In braces, json{"rating"} is an array of one string, not a string.
    EXPECT_EQ(one["fields"], json{"rating"});
    EXPECT_EQ(one["batches"], (json{{{"name", "20260101"}, {"folder", "Library"}, {"total", 3}, {"untagged", 3}}}));
  }
}

// A client that reads the changed tracks from the news asks for a minimal answer: the count alone.
// An edit that names no track or sets nothing changes nothing and is no news.
TEST(CurationEdits, ABulkEditAnswersItsCountWhenAskedAndNothingChangedIsNoNews) {
  EditServe f;
  for (const std::string id : {"a", "b", "c"}) f.add(id, "library", "20260101");
  int rating = 0;
  // The second value hides the preference among others, in capitals and with a parameter; the
  // empty one stands for no header at all.
  for (const std::string prefer : {"return=minimal", "respond-async, RETURN=minimal; x=1", "return=representation", ""}) {
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
    if (!prefer.empty()) headers.emplace_back("Prefer", prefer);
    // The rating grows with each pass, so each edit really changes both tracks and is counted; the
    // fourth leaves the 4 checked after the loop.
    const json body{{"ids", {"a", "c"}}, {"patch", {{"rating", ++rating}}}};
    const auto r = f.server->send_raw("POST", "/api/tracks/bulk", headers, body.dump());
    ASSERT_EQ(r.status, 200u) << r.body;
    // True for the first two values only. The full answer must not claim that a preference was
    // applied.
    const bool minimal = prefer.find("inimal") != std::string::npos;
    if (minimal) {
      EXPECT_EQ(json::parse(r.body), (json{{"count", 2}})) << prefer;
      EXPECT_EQ(r.header("preference-applied"), "return=minimal");
    } else {
      EXPECT_EQ(EditServe::ids_of(json::parse(r.body)), (std::vector<std::string>{"a", "c"})) << prefer;
      EXPECT_FALSE(r.has("preference-applied"));
    }
  }
  EXPECT_EQ(f.col("c", "rating"), "4");

  // Each of the four edits is news: all of it is in before the log is cleared.
  ASSERT_TRUE(f.events->wait_for("tracks.changed", std::chrono::seconds(10), 4));
  f.events->clear();
  // One edit has a patch but no ids, the other ids but no patch. Both are accepted as edits of
  // nothing, not refused.
  for (const json& nothing : {json{{"ids", json::array()}, {"patch", {{"liked", true}}}},
                              json{{"ids", {"a", "b"}}, {"patch", json::object()}}}) {
    const auto r = f.server->send("POST", "/api/tracks/bulk", nothing);
    EXPECT_EQ(r.status, 200u) << r.body;
  }
  EXPECT_EQ(f.server->send("PATCH", "/api/tracks/b", json::object()).status, 200u);
  // Anything they published has come by the time a real edit's news has.
  ASSERT_EQ(f.server->send("PATCH", "/api/tracks/b", json{{"rating", 1}}).status, 200u);
  // The bulk edits touched only a and c, so b still held 0 and its new rating of 1 is a real
  // change.
  ASSERT_TRUE(f.events->wait_for("track.updated"));
  const auto events = f.events->events();
  ASSERT_EQ(events.size(), 1u) << events.front().dump();
  EXPECT_EQ(events.front()["fields"], json{"rating"});
}

// An edit changes only the tracks that don't hold what it sets already: it counts, lists, tells and
// owes a tag write for those alone, and leaves the others' revisions as they were.
TEST(CurationEdits, AnEditCountsAndTellsOnlyTheTracksItChanged) {
  EditServe f;
  for (const std::string id : {"a", "b", "c", "z"}) f.add(id, "library", "20260101");
  // a and c get their values straight in the database, so the cases start from tracks that already
  // hold what some patches set. z is in no case: its edits only mark when the earlier news must
  // have arrived.
  f.conn->exec("UPDATE tracks SET rating = 3 WHERE id = 'a'");
  f.conn->exec("UPDATE tracks SET genre_code = 'DNB', energy = 3 WHERE id = 'c'");
  // The cases run in this order on the same rows: a keeps its rating of 3 until the sixth, and b
  // has no genre until the last.
  const struct {
    const char* name;
    std::vector<std::string> ids;
    json patch;
    bool minimal;
    std::vector<std::string> changed;
  } cases[] = {
      {"sets nothing", {"b", "c"}, json::object(), true, {}},
      {"sets nothing, the full answer", {"b", "c"}, json::object(), false, {}},
      {"a rating of 0 on 0", {"b", "c"}, {{"rating", 0}}, true, {}},
      {"a genre and an energy the track has", {"c"}, {{"genre_code", "DNB"}, {"energy", 3}}, false, {}},
      {"liked off on tracks not liked", {"a", "b", "c"}, {{"liked", false}}, true, {}},
      {"a rating of 0 on one of 3 and one of 0", {"a", "b"}, {{"rating", 0}}, false, {"a"}},
      {"a genre on one with it and one without", {"c", "b"}, {{"genre_code", "DNB"}}, true, {"b"}},
  };
  // ++sync % 5 + 1 gives 2, 3, 4, 5, 1, 2 and so on: never 0 and never the same twice running, so
  // each PATCH of z is a change and brings its event.
  int sync = 0;
  // A single edit that sets what the track holds answers the track and tells nothing.
  f.events->clear();
  const std::string before = f.col("b", "revision");
  const auto single = f.server->send("PATCH", "/api/tracks/b", json{{"rating", 0}, {"liked", false}});
  ASSERT_EQ(single.status, 200u) << single.body;
  EXPECT_EQ(json::parse(single.body)["id"], "b");
  EXPECT_EQ(json::parse(single.body)["revision"].get<std::int64_t>(), std::stoll(before));
  ASSERT_EQ(f.server->send("PATCH", "/api/tracks/z", json{{"rating", ++sync % 5 + 1}}).status, 200u);
  ASSERT_TRUE(f.events->wait_for("track.updated"));
  const auto events = f.events->events();
  ASSERT_EQ(events.size(), 1u) << events.front().dump();
  EXPECT_EQ(events.front()["data"]["id"], "z");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, as earlier cases may have moved a revision.
    std::map<std::string, std::string> revisions;
    for (const std::string id : {"a", "b", "c"}) revisions[id] = f.col(id, "revision");
    f.events->clear();
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
    if (c.minimal) headers.emplace_back("Prefer", "return=minimal");
    const auto r = f.server->send_raw("POST", "/api/tracks/bulk", headers, json{{"ids", c.ids}, {"patch", c.patch}}.dump());
    ASSERT_EQ(r.status, 200u) << r.body;
    if (c.minimal) {
      EXPECT_EQ(json::parse(r.body), (json{{"count", c.changed.size()}}));
    } else {
      EXPECT_EQ(EditServe::ids_of(json::parse(r.body)), c.changed);
    }
    // Anything the edit published has come by the time a later edit's news has.
    ASSERT_EQ(f.server->send("PATCH", "/api/tracks/z", json{{"rating", ++sync % 5 + 1}}).status, 200u);
    ASSERT_TRUE(f.events->wait_for("track.updated"));
    std::vector<json> told;
    // Leaves out z's own event and any tracks.changed that isn't about an edit.
    for (const auto& e : f.events->events()) {
      if (e["type"] == "tracks.changed" && e["change"] == "edit") told.push_back(e);
    }
    if (c.changed.empty()) {
      EXPECT_TRUE(told.empty()) << told.front().dump();
    } else {
      ASSERT_EQ(told.size(), 1u);
      EXPECT_EQ(told.front()["ids"], json(c.changed));
    }
    for (const auto& [id, revision] : revisions) {
      const bool changed = std::find(c.changed.begin(), c.changed.end(), id) != c.changed.end();
      // Checks both ways: a changed track must have a new revision, and an unchanged one exactly
      // its old one, even when its id was in the request.
      EXPECT_EQ(f.col(id, "revision") == revision, !changed) << id;
    }
  }
  // Only the genre that changed owes a tag write (its file isn't there: it stays owed).
  EXPECT_EQ(morvel_test::column(*f.conn, "b", "genre_code"), "DNB");
  // group_concat gives one row even for an empty table, with NULL in it, hence the optional. The
  // rating edits of a and z owe nothing, nor does c, whose genre was already DNB.
  auto owed = f.conn->prepare("SELECT group_concat(track_id) FROM owed_tag_writes");
  ASSERT_TRUE(owed.step());
  EXPECT_EQ(owed.row().get<std::optional<std::string>>(0), "b");

}

TEST(CurationEdits, EveryTrackDocumentCarriesARevisionThatGrowsWithEachEdit) {
  EditServe f;
  f.add("a", "library", "20260101");
  f.add("b", "library", "20260101");
  // Reads the revision from the library list; -1 means the track isn't listed, which the check of
  // the first value catches.
  const auto listed = [&](const std::string& id) {
    const json page = json::parse(f.server->send("GET", "/api/tracks?role=library").body);
    for (const auto& t : page["tracks"]) {
      if (t["id"] == id) return t["revision"].get<std::int64_t>();
    }
    return std::int64_t{-1};
  };
  const std::int64_t first = listed("a");
  ASSERT_GE(first, 0);
  std::int64_t last = first;
  // Each patch sets another field, so a revision that moved for ratings alone would fail on the
  // second.
  for (const json& patch : {json{{"rating", 2}}, json{{"labels", {"vocal"}}}, json{{"liked", true}}}) {
    f.events->clear();
    auto r = f.server->send("PATCH", "/api/tracks/a", patch);
    ASSERT_EQ(r.status, 200u) << r.body;
    const std::int64_t answered = json::parse(r.body)["revision"];
    EXPECT_GT(answered, last) << patch;
    last = answered;
    ASSERT_TRUE(f.events->wait_for("track.updated"));
    EXPECT_EQ(f.events->events().back()["data"]["revision"], answered) << "the news carries the answer's revision";
    EXPECT_EQ(listed("a"), answered);
    EXPECT_EQ(json::parse(f.server->send("GET", "/api/tracks/a").body)["revision"], answered);
    EXPECT_EQ(json::parse(f.server->send("GET", "/api/tracks/a/detail").body)["track"]["revision"], answered);
  }
  // Both rows were added alike and start at the same revision, so a's first value serves for b.
  EXPECT_EQ(listed("b"), first) << "the other track's revision stays";
}

TEST(CurationEdits, BulkIdListsCountEachIdOnceAndHaveALimit) {
  EditServe f;
  for (const std::string id : {"a", "b"}) f.add(id, "library", "20260101");
  json repeated = json::array();
  // Index 0 gives "b", so b is met first and the answer is b, a: an id keeps the place where it
  // first appears.
  for (int i = 0; i < 2000; ++i) repeated.push_back(i % 3 == 0 ? "b" : "a");
  auto r = f.server->send("POST", "/api/tracks/bulk", json{{"ids", repeated}, {"patch", {{"liked", true}}}});
  ASSERT_EQ(r.status, 200u) << r.body.substr(0, 200);
  EXPECT_EQ(EditServe::ids_of(json::parse(r.body)), (std::vector<std::string>{"b", "a"}));
  r = f.server->send("POST", "/api/tracks/delete", json{{"ids", {"a", "a", "a"}}});
  ASSERT_EQ(r.status, 202u) << r.body;
  EXPECT_EQ(json::parse(r.body)["count"], 1);

  // One id past the limit is refused whatever the endpoint; the limit itself is accepted.
  json too_long = json::array();
  // The <= makes 50001 ids. All are the same "x", so the limit must count the ids as sent, before
  // repeats are dropped.
  for (int i = 0; i <= 50'000; ++i) too_long.push_back("x");
  const struct {
    const char* target;
    json body;
  } cases[] = {
      {"/api/tracks/bulk", json{{"ids", too_long}, {"patch", {{"liked", true}}}}},
      {"/api/tracks/delete", json{{"ids", too_long}}},
      {"/api/inbox/keep", json{{"ids", too_long}}},
      {"/api/inbox/discard", json{{"ids", too_long}}},
  };
  for (const auto& c : cases) {
    r = f.server->send("POST", c.target, c.body);
    EXPECT_EQ(r.status, 400u) << c.target;
    EXPECT_EQ(error_of(r)["code"], "invalid") << c.target;
    EXPECT_EQ(error_of(r)["message"], "too many ids: at most 50000 in one request") << c.target;
  }
  // Takes the list down to exactly 50000. The refusal is then a 404 for the unknown x and no
  // longer the 400 for the length.
  too_long.erase(too_long.begin());
  too_long.back() = "b";
  r = f.server->send("POST", "/api/tracks/bulk", json{{"ids", too_long}, {"patch", {{"rating", 2}}}});
  EXPECT_EQ(r.status, 404u) << "the limit passes (x is no track)";
}

TEST(CurationEdits, TagQueueAndDestinations) {
  EditServe f;
  // The day comes from the server, so t5's batch is what the server itself calls today.
  const auto today = f.server->get_json("/api/inbox/destinations")["today"].get<std::string>();
  EXPECT_EQ(today.size(), 8u);
  f.add("t1", "library", "20200103");
  f.add("t2", "library", "20200103", "DNB");
  f.conn->exec("UPDATE tracks SET energy = 3 WHERE id = 't2'");  // tagged
  f.add("t3", "library", "20200102");
  f.add("t4", "library", "20200101");
  f.add("t5", "library", today);
  f.add("t6", "library", "20200104", {}, "Elsewhere");  // another library folder
  f.add("t7", "library");                                // outside any batch

  const json d = f.server->get_json("/api/inbox/destinations");
  EXPECT_EQ(d["today"], today);
  // Newest first and cut at the configured two, so 20200101 drops out. Today's batch has its own
  // key and isn't repeated here, and 20200104 is missing because its only track is in another
  // folder.
  EXPECT_EQ(d["recent"], (json{"20200103", "20200102"}));

  // Without all=true the queue leaves out t2, which has both a genre and an energy.
  EXPECT_EQ(EditServe::ids_of(f.server->get_json("/api/tag-queue?batch=20200103")), (std::vector<std::string>{"t1"}));
  auto all = EditServe::ids_of(f.server->get_json("/api/tag-queue?batch=20200103&all=true"));
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"t1", "t2"}));
  // all=true only matters along with a batch; without one the answer is the same.
  EXPECT_EQ(f.server->get_json("/api/tag-queue?all=true"), f.server->get_json("/api/tag-queue"));
  // An empty batch is not the same as none: it asks for the tracks outside any batch.
  EXPECT_EQ(EditServe::ids_of(f.server->get_json("/api/tag-queue?batch=")), (std::vector<std::string>{"t7"}));
  EXPECT_EQ(f.server->send("GET", "/api/tag-queue?all=maybe").status, 400u);
}

}  // namespace
