// The taxonomy endpoints through the real `morvel serve`: edits with their code moves and counts,
// refusals that change nothing, edits that are all or nothing, hand edits that survive API edits,
// and concurrent edits that lose nothing.

#include <gtest/gtest.h>

#include <thread>

#include "morvel_core/db.hpp"
#include "support/app_fixture.hpp"
#include "support/serve_process.hpp"
#include "support/track_rows.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace db = morvel_core::db;

// The fixture's starting taxonomy: family 90 holds genre XAB with styles XLO and XHI, and the
// label dub stands alone. The comments inside the text matter too: tests look for "# Sunday
// things" after an edit to see that a rewrite of the file keeps what was typed by hand.
const std::string k_taxonomy_additions = R"(# My additions.
[[family]]
number = 90
name = "Edits"  # mine

# Sunday things
[[genre]]
code = "XAB"
name = "Sunday Edits"
family = "Edits"
styles = [{ code = "XLO", name = "Low" }, { code = "XHI", name = "High" }]

[[label]]
tag = "dub"
name = "Dub"
)";

// Each test builds its own server on its own folder, so no edit reaches another test. Tests change
// the taxonomy through the server, then check the outcome in three places: the answer, the file on
// disk and the track rows read over a separate database connection.
struct TaxonomyServe {
  TaxonomyServe() {
    morvel_test::ConfigOptions o;
    o.edit = [](std::string& text) { text.replace(text.find("127.0.0.1:8686"), 14, "127.0.0.1:0"); };
    dir.write("config/config.toml", morvel_test::config_text(dir, o));
    // Written before the server is started, so XAB, its styles and dub are there from the first
    // request.
    dir.write("config/taxonomy.toml", k_taxonomy_additions);
    server.emplace(dir);
    // The start-up pass of the scan worker comes first, so its events don't mix with the tests'.
    server->wait_first_scans();
    // A second connection to the server's own database file: tests plant rows and triggers through
    // it, and read back what the server stored without relying on its answers.
    conn.emplace(db::Connection::open_file((dir / "data" / "morvel.db").string()));
  }
  // A track of a folder the server doesn't scan, so that no scan marks it missing.
  void add_track(const std::string& id, const std::optional<std::string>& genre, const std::string& role = "library",
                 const std::string& labels = "") {
    auto row = morvel_test::track(id, "/elsewhere/" + id + ".mp3", role);
    row.folder = "Elsewhere";
    row.genre_code = genre;
    row.labels = labels;
    morvel_test::insert(*conn, row);
  }
  // A cleared genre reads as an empty string here, which the delete checks rely on.
  std::string genre_of(const std::string& id) { return morvel_test::column(*conn, id, "genre_code"); }
  std::string file() const { return morvel_test::read_file(dir / "config" / "taxonomy.toml"); }
  // Every track row as text, for "nothing changed" checks.
  std::string dump() {
    std::string out;
    // The fixed order makes two dumps comparable as plain strings. COALESCE shows a NULL genre as
    // "-", so it stays distinct from an empty one: track a with XAB and dub starts its line "a XAB
    // [dub] ".
    auto st = conn->prepare("SELECT id, COALESCE(genre_code, '-'), labels, energy FROM tracks ORDER BY id");
    while (st.step()) {
      const auto r = st.row();
      out += r.get<std::string>(0) + " " + r.get<std::string>(1) + " [" + r.get<std::string>(2) + "] " +
             std::to_string(r.get<std::int64_t>(3)) + "\n";
    }
    return out;
  }
  json taxonomy() const { return server->get_json("/api/taxonomy"); }
  // Takes the view as a parameter, so it serves both for a fresh GET and for the taxonomy embedded
  // in an edit's or a preview's answer.
  static bool has_genre(const json& view, const std::string& code) {
    for (const auto& g : view["genres"]) {
      if (g["code"] == code) return true;
    }
    return false;
  }
  static bool has_label(const json& view, const std::string& tag) {
    for (const auto& l : view["labels"]) {
      if (l["tag"] == tag) return true;
    }
    return false;
  }

  // Members are destroyed in reverse order: the connection closes first, then the server goes, and
  // the folder that both use goes last. Keep the folder declared first.
  morvel_test::TempDir dir;
  std::optional<morvel_test::ServeProcess> server;
  std::optional<db::Connection> conn;
};

// An answer without an "error" member gives null, so the comparison that follows fails as an
// ordinary expectation; a body that isn't JSON throws from parse.
json taxonomy_error_of(const morvel_test::Reply& r) { return json::parse(r.body)["error"]; }

TEST(TaxonomyApi, GenreEditsCountMoveAndRefuse) {
  TaxonomyServe f;
  f.add_track("a", "XAB");
  // A style is stored as genre code, dot, style code, so moving or deleting XAB has to reach this
  // row and the next as well as the bare "XAB".
  f.add_track("b", "XAB.XLO");
  f.add_track("c", "XAB.XHI", "inbox");
  f.add_track("d", "XABC");  // another code that only starts like it
  // Listening starts before the first request. The list is later expected to begin with the
  // rename's events, so a refused or previewed edit that published something would show up there.
  morvel_test::EventLog events(f.server->port());

  // Energy levels are the standard's.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/taxonomy/energy"}, {"PATCH", "/api/taxonomy/energy/3"}, {"DELETE", "/api/taxonomy/energy/3"}}) {
    const auto r = f.server->send(method, target, json::object());
    EXPECT_EQ(r.status, 400u) << target;
    EXPECT_EQ(taxonomy_error_of(r)["code"], "invalid");
    EXPECT_EQ(taxonomy_error_of(r)["message"],
              "Energy levels come from Halvex: E1 to E5, rated within the genre. They can't be changed.");
  }

  // A dry run of a style edit counts only the style renamed away; nothing changes.
  const std::string before = f.file();
  // The list sent stands for all of the genre's styles. XLO is matched despite its lower case and
  // stays, XHI is left out and so goes: only track c uses it, which gives the count of 1.
  auto r = f.server->send("PATCH", "/api/taxonomy/genres/XAB?dry_run=true",
                          json{{"styles", json::array({json{{"code", "xlo"}, {"name", "Low"}}})}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(json::parse(r.body)["affected"], 1);
  EXPECT_TRUE(json::parse(r.body)["job"].is_null());
  EXPECT_EQ(f.file(), before);

  // Deleting without a replacement is refused while tracks use it; a replacement of its own is refused.
  r = f.server->send("DELETE", "/api/taxonomy/genres/XAB");
  EXPECT_EQ(r.status, 409u);
  // The three are a (XAB), b (XAB.XLO) and c (XAB.XHI); Inbox tracks count too, while d's XABC
  // doesn't.
  EXPECT_EQ(taxonomy_error_of(r)["message"], "3 tracks use XAB*. Pick a replacement genre, or clear them.");
  // The genre itself, one of its own styles, and a code that doesn't exist: the first two would
  // leave tracks on a code that the delete removes.
  for (const std::string with : {"XAB", "XAB.XLO", "NOPE"}) {
    r = f.server->send("DELETE", "/api/taxonomy/genres/XAB?replace_with=" + with);
    EXPECT_EQ(r.status, 400u) << with;
    EXPECT_EQ(taxonomy_error_of(r)["message"], with + " isn't another genre");
  }
  r = f.server->send("DELETE", "/api/taxonomy/genres/DNB?dry_run=true");
  EXPECT_EQ(r.status, 400u) << "a standard genre is refused before any count";
  EXPECT_EQ(f.file(), before);

  // Previews of an addition and of a family delete store nothing; a refusal reads as the real one's.
  r = f.server->send("POST", "/api/taxonomy/genres?dry_run=true", json{{"code", "XZZ"}, {"name", "Zed"}, {"family", "Edits"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(json::parse(r.body)["affected"], 0);
  EXPECT_FALSE(TaxonomyServe::has_genre(json::parse(r.body)["taxonomy"], "XZZ"));
  r = f.server->send("DELETE", "/api/taxonomy/families/90?dry_run=true");
  EXPECT_EQ(r.status, 400u) << "family 90 still holds XAB";
  EXPECT_EQ(f.file(), before);
  EXPECT_FALSE(TaxonomyServe::has_genre(f.taxonomy(), "XZZ"));

  // A new code moves the genre and its styles, and nothing else.
  r = f.server->send("PATCH", "/api/taxonomy/genres/XAB", json{{"code", "  xcd "}});
  ASSERT_EQ(r.status, 200u) << r.body;
  const json change = json::parse(r.body);
  EXPECT_EQ(change["affected"], 3);
  EXPECT_EQ(change["job"]["status"], "running");
  // The job has only begun when the answer comes, yet the rows below are read at once without
  // polling: the codes move before the reply, not in the job.
  EXPECT_EQ(change["job"]["done"], 0);
  EXPECT_TRUE(TaxonomyServe::has_genre(change["taxonomy"], "XCD"));
  EXPECT_EQ(f.genre_of("a"), "XCD");
  EXPECT_EQ(f.genre_of("b"), "XCD.XLO");
  EXPECT_EQ(f.genre_of("c"), "XCD.XHI");
  EXPECT_EQ(f.genre_of("d"), "XABC");
  EXPECT_NE(f.file().find("# Sunday things"), std::string::npos) << f.file();
  // Events arrive on their own time, so the list is read only after this wait; the size check then
  // guards the indexing.
  ASSERT_TRUE(events.wait_for("job.progress", 10s, 4));
  const auto types = events.types();
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[0], "taxonomy.updated");
  EXPECT_EQ(types[1], "tracks.changed");
  EXPECT_EQ(types[2], "job.progress");

  // Deleting with an empty replacement clears the genre.
  r = f.server->send("DELETE", "/api/taxonomy/genres/XCD?replace_with=");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(f.genre_of("a"), "");
  EXPECT_EQ(f.genre_of("c"), "");
  EXPECT_EQ(f.genre_of("d"), "XABC");
  EXPECT_FALSE(TaxonomyServe::has_genre(f.taxonomy(), "XCD"));

  // Unknown names.
  EXPECT_EQ(taxonomy_error_of(f.server->send("PATCH", "/api/taxonomy/families/-3?dry_run=true", json::object()))["message"], "no family -3");
  // %25 decodes to a plain %, which the message must show as part of the code.
  EXPECT_EQ(taxonomy_error_of(f.server->send("PATCH", "/api/taxonomy/genres/X%25", json::object()))["message"],
            "no genre with code X%");
  EXPECT_EQ(taxonomy_error_of(f.server->send("PATCH", "/api/taxonomy/labels/nope", json::object()))["message"], "no label nope");
  EXPECT_EQ(f.server->send("GET", "/api/jobs/nope").status, 404u);

  // An empty family's delete previewed: it stays.
  ASSERT_EQ(f.server->send("POST", "/api/taxonomy/families", json{{"number", 91}, {"name", "Dubs"}}).status, 200u);
  // Taken after the addition, and checked to contain "Dubs" below, so that the comparison really
  // shows the family surviving.
  const std::string with_91 = f.file();
  r = f.server->send("DELETE", "/api/taxonomy/families/91?dry_run=true");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(f.file(), with_91);
  EXPECT_NE(with_91.find("Dubs"), std::string::npos);
}

TEST(TaxonomyApi, RefusedRequestsChangeNothing) {
  TaxonomyServe f;
  f.add_track("a", "XAB", "library", "dub");
  // The rows and targets here play on SQL's LIKE wildcards: read as patterns, d_b would match dub,
  // and XA% would match both XAB and this XAB_. Codes and tags have to be compared literally.
  f.add_track("b", "XAB_");
  const std::string file = f.file();
  const std::string rows = f.dump();
  const json view = f.taxonomy();
  struct Case {
    std::string name, method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    unsigned status;
  };
  const std::vector<std::pair<std::string, std::string>> js{{"Content-Type", "application/json"}};
  // Some sizes sit just past a limit: the long body is 2 MiB plus 10 bytes of blanks, and
  // 4294967296 is 2^32, one more than a 32-bit unsigned number holds, where wrapping would give
  // family 0.
  const std::vector<Case> cases{
      {"no JSON type", "POST", "/api/taxonomy/labels", {}, R"({"tag":"x"})", 415},
      {"not JSON", "POST", "/api/taxonomy/labels", js, "{", 400},
      {"repeated member", "POST", "/api/taxonomy/labels", js, R"({"tag":"x","tag":"y"})", 422},
      {"wrong type", "POST", "/api/taxonomy/genres", js, R"({"code":5})", 422},
      {"style without name", "PATCH", "/api/taxonomy/genres/XAB", js, R"({"styles":[{"code":"XLO"}]})", 422},
      {"too long", "POST", "/api/taxonomy/labels", js, std::string(2 * 1024 * 1024 + 10, ' '), 413},
      {"number too big", "PATCH", "/api/taxonomy/families/4294967296", js, "{}", 400},
      {"number not a number", "DELETE", "/api/taxonomy/families/9x", {}, std::nullopt, 400},
      {"dry_run yes", "DELETE", "/api/taxonomy/labels/dub?dry_run=yes", {}, std::nullopt, 400},
      {"standard genre", "DELETE", "/api/taxonomy/genres/DNB", {}, std::nullopt, 400},
      {"genre in use", "DELETE", "/api/taxonomy/genres/XAB", {}, std::nullopt, 409},
      {"unknown genre with wildcards", "DELETE", "/api/taxonomy/genres/XA%25?replace_with=", {}, std::nullopt, 404},
      {"unknown label", "DELETE", "/api/taxonomy/labels/d_b", {}, std::nullopt, 404},
      {"clashing genre", "POST", "/api/taxonomy/genres", js, R"({"code":"DNB","name":"D","family":"Edits"})", 400},
  };
  for (const auto& c : cases) {
    // Sent raw because a json value can't express these requests: it holds no repeated member or
    // broken text. Every case is compared with the same first snapshots, so a change that slips
    // through also fails the cases after it.
    const auto r = f.server->send_raw(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(f.file(), file) << c.name;
    EXPECT_EQ(f.dump(), rows) << c.name;
    EXPECT_EQ(f.taxonomy(), view) << c.name;
  }
}

TEST(TaxonomyApi, ControlCharactersAreRefusedInEveryText) {
  TaxonomyServe f;
  const std::string file = f.file();
  // Tab, newline and carriage return count as control characters, and so does 0x7f. The name with
  // a zero byte needs its explicit length of 5, or the string would end at "Du". "Sun\x07" is
  // split from "day" because a hex escape takes every hex digit that follows, here d and a.
  const struct {
    const char* method;
    const char* target;
    json body;
  } cases[] = {
      {"POST", "/api/taxonomy/families", json{{"number", 91}, {"name", std::string("Du\0bs", 5)}}},
      {"PATCH", "/api/taxonomy/families/90", json{{"bpm", "120\t130"}}},
      {"POST", "/api/taxonomy/genres", json{{"code", "XZZ"}, {"name", "Z\x1b[31m"}, {"family", "Edits"}}},
      {"PATCH", "/api/taxonomy/genres/XAB", json{{"name", "Sun\x07" "day"}}},
      {"PATCH", "/api/taxonomy/genres/XAB", json{{"short", "S\nE"}}},
      {"PATCH", "/api/taxonomy/genres/XAB", json{{"styles", json::array({json{{"code", "XLO"}, {"name", "Lo\x7fw"}}})}}},
      {"POST", "/api/taxonomy/labels", json{{"tag", "vox"}, {"name", "Vo\tx"}}},
      {"PATCH", "/api/taxonomy/labels/dub", json{{"group", "G\x01"}}},
      {"PATCH", "/api/taxonomy/labels/dub", json{{"description", "a\rb"}}},
  };
  for (const auto& c : cases) {
    const auto r = f.server->send(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 400u) << c.target << " " << c.body.dump();
    EXPECT_EQ(taxonomy_error_of(r)["code"], "invalid") << r.body;
    EXPECT_NE(r.body.find("control characters"), std::string::npos) << r.body;
    EXPECT_EQ(f.file(), file) << c.body.dump();
  }
}

TEST(TaxonomyApi, FailedCodeMovesLeaveFileAndTaxonomyAsTheyWere) {
  TaxonomyServe f;
  f.add_track("a", "XAB");
  // The trigger is stored in the database itself, so it also fires for the server's connection and
  // aborts its update. Track a must sit on XAB: without a row to move, the trigger would never
  // fire and the edit could succeed.
  f.conn->exec(
      "CREATE TRIGGER refuse_moves BEFORE UPDATE OF genre_code ON tracks "
      "BEGIN SELECT RAISE(ABORT, 'moves refused'); END");
  morvel_test::EventLog events(f.server->port());
  const std::string file = f.file();
  const json view = f.taxonomy();
  const auto r = f.server->send("PATCH", "/api/taxonomy/genres/XAB", json{{"code", "XCD"}});
  EXPECT_EQ(r.status, 500u) << r.body;
  EXPECT_EQ(taxonomy_error_of(r)["code"], "internal");
  EXPECT_EQ(f.file(), file);
  EXPECT_EQ(f.taxonomy(), view);
  EXPECT_EQ(f.genre_of("a"), "XAB");
  std::this_thread::sleep_for(800ms);  // a reload by the watcher would come within this
  // A file written and then put back could still wake the watcher; no event at all means that
  // clients saw nothing of the failed edit.
  EXPECT_TRUE(events.types().empty());
  EXPECT_EQ(f.taxonomy(), view);

  // A label rewrite that fails likewise.
  f.conn->exec("DROP TRIGGER refuse_moves");
  // Gives the rename a row to rewrite, so the second trigger fires. Adding it touches neither the
  // file nor the taxonomy, so the earlier snapshots still hold.
  f.add_track("b", std::nullopt, "library", "dub");
  f.conn->exec(
      "CREATE TRIGGER refuse_labels BEFORE UPDATE OF labels ON tracks "
      "BEGIN SELECT RAISE(ABORT, 'labels refused'); END");
  const auto l = f.server->send("PATCH", "/api/taxonomy/labels/dub", json{{"tag", "dubby"}});
  EXPECT_EQ(l.status, 500u) << l.body;
  EXPECT_EQ(f.file(), file);
  EXPECT_EQ(f.taxonomy(), view);
}

TEST(TaxonomyApi, HandEditsAndConcurrentEditsAreAllKept) {
  TaxonomyServe f;
  // A hand edit saved just before an API edit: a comment and a label the watcher hasn't installed yet.
  f.dir.write("config/taxonomy.toml", f.file() + "\n# by hand\n[[label]]\ntag = \"handmade\"\nname = \"Handmade\"\n");
  auto r = f.server->send("POST", "/api/taxonomy/labels", json{{"tag", "api"}, {"name", "Api"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_TRUE(TaxonomyServe::has_label(json::parse(r.body)["taxonomy"], "handmade"));
  EXPECT_NE(f.file().find("# by hand"), std::string::npos);

  // Several clients at once.
  std::vector<std::thread> clients;
  // Sized before the threads start: each one writes only its own element, so no lock is needed,
  // and nothing may resize the vector meanwhile. The index is captured by value because the loop
  // goes on changing it.
  std::vector<unsigned> statuses(6);
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back([&, i] {
      statuses[i] = f.server->send("POST", "/api/taxonomy/labels",
                                   json{{"tag", "c" + std::to_string(i)}, {"name", "C" + std::to_string(i)}})
                        .status;
    });
  }
  for (auto& t : clients) t.join();
  // Read after all the joins. If two edits started from the same copy of the file, the later write
  // would drop the earlier label although both answered 200, so the statuses alone prove nothing.
  const json view = f.taxonomy();
  const std::string text = f.file();
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(statuses[i], 200u);
    EXPECT_TRUE(TaxonomyServe::has_label(view, "c" + std::to_string(i))) << i;
    EXPECT_NE(text.find("tag = \"c" + std::to_string(i) + "\""), std::string::npos) << text;
  }
  for (const std::string tag : {"handmade", "api", "dub"}) EXPECT_TRUE(TaxonomyServe::has_label(view, tag)) << tag;
  EXPECT_NE(text.find("# Sunday things"), std::string::npos);
  EXPECT_NE(text.find("# by hand"), std::string::npos);

  // A file that no longer loads refuses the edit and stays as it is.
  f.dir.write("config/taxonomy.toml", "[[label]\n");
  r = f.server->send("POST", "/api/taxonomy/labels", json{{"tag", "late"}, {"name", "Late"}});
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(f.file(), "[[label]\n");
}

TEST(TaxonomyApi, LabelRenamesRewriteTracksAndRetag) {
  TaxonomyServe f;
  f.add_track("in", std::nullopt, "inbox", "dub");
  morvel_test::EventLog events(f.server->port());
  // Only Inbox tracks carry it: labels rewritten, no job.
  auto r = f.server->send("PATCH", "/api/taxonomy/labels/dub", json{{"tag", " Dubby "}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_TRUE(json::parse(r.body)["job"].is_null());
  EXPECT_EQ(morvel_test::column(*f.conn, "in", "labels"), "dubby");
  ASSERT_TRUE(events.wait_for("taxonomy.updated"));
  // Here tracks.changed comes before taxonomy.updated, the reverse of a genre's code move. Waiting
  // for the later of the two makes the whole list ready to compare.
  EXPECT_EQ(events.types(), (std::vector<std::string>{"tracks.changed", "taxonomy.updated"}));

  f.add_track("lib", std::nullopt, "library", "dubby");
  r = f.server->send("DELETE", "/api/taxonomy/labels/dubby?dry_run=true");
  // Both tracks carry dubby by now, but only the library one is counted. The Inbox track is still
  // cleared by the real delete, as its empty labels show below.
  EXPECT_EQ(json::parse(r.body)["affected"], 1);
  r = f.server->send("DELETE", "/api/taxonomy/labels/dubby");
  ASSERT_EQ(r.status, 200u) << r.body;
  const json change = json::parse(r.body);
  EXPECT_EQ(change["affected"], 1);
  ASSERT_TRUE(change["job"].is_object());
  EXPECT_EQ(morvel_test::column(*f.conn, "lib", "labels"), "");
  EXPECT_EQ(morvel_test::column(*f.conn, "in", "labels"), "");
  const std::string id = change["job"]["id"];
  json job;
  // Polls for at least 4 s, 200 rounds of 20 ms, before giving up; a job still running then fails
  // the status check instead of hanging the test.
  for (int i = 0; i < 200; ++i) {
    job = f.server->get_json("/api/jobs/" + id);
    if (job["status"] != "running") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(job["status"], "done") << job.dump();  // a track outside every library folder isn't written
  EXPECT_EQ(job["done"], 1);
}

}  // namespace
