// The library, media-list and Inbox release endpoints through the real `morvel serve` over a
// library made at test time: every route's document, skips reaching the event stream, bad input
// refused without harm, and answers that stay whole while lists, counts and skips run together.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/served_library.hpp"

namespace {

using morvel_test::member_names;
using morvel_test::ServedLibrary;
using nlohmann::ordered_json;
using Names = std::vector<std::string>;

// A release's key is the name of its folder in the Inbox, so these two must match the folders the
// served library is made with.
const std::string k_release_a = "Artist A - Release One (2019) [FLAC]";
const std::string k_release_b = "Artist B - Second (2021)";

// Built by the JSON library rather than by hand, so quotes or other special characters in a name
// are escaped.
std::string key_body(const std::string& folder, const std::string& key) {
  return ordered_json{{"folder", folder}, {"key", key}}.dump();
}

// The track of the page whose title is `title`.
ordered_json with_title(const ordered_json& tracks, const std::string& title) {
  for (const auto& t : tracks) {
    if (t["title"] == title) return t;
  }
  // No match gives a JSON null, so a test that goes on to read a member of it fails there.
  return nullptr;
}

// What the track endpoints answer over a fresh library of 11 tracks, 7 in the Inbox and 4 in the
// library folder. The one step that changes the disk comes last, after the lists it would disturb.
TEST(ApiServe, TrackListsCountsAndLookups) {
  const ServedLibrary lib;
  // Reading a member of an unexpected answer throws. Caught here, it becomes a failure that
  // carries the server's log.
  try {
  const auto page = lib.json("/api/tracks");
  EXPECT_EQ(member_names(page), (Names{"tracks", "total"}));
  EXPECT_EQ(page["total"], 11);
  EXPECT_EQ(page["tracks"].size(), 11u);

  const auto library = lib.json("/api/tracks?role=library&sort=title");
  // The titles are compared as a list, so the order that `sort=title` gives is checked along with
  // the selection.
  Names titles;
  for (const auto& t : library["tracks"]) titles.push_back(t["title"]);
  EXPECT_EQ(titles, (Names{"Calm", "Inner City Life", "Outside", "Plain"}));

  const struct {
    std::string query;
    int total;
    std::size_t on_page;
  } filters[] = {
      {"role=library&genre=DNB", 1, 1},
      {"role=library&genre=%20", 4, 4},      // blank: no condition
      {"role=library&energies=", 4, 4},      // likewise
      {"role=library&energies=x,y", 0, 0},   // no number left: no track
      {"family=Bass", 1, 1},
      {"family=Bass&genre=DWN", 0, 0},
      {"family=Chill&scale=Bass", 1, 1},     // scale ignored
      {"family=Nobody", 0, 0},
      {"family=&scale=", 11, 11},
      {"batch=", 8, 8},                      // Inbox tracks and the library file outside a batch
      {"batch=20260202", 2, 2},
      {"limit=0", 11, 0},
      {"limit=99999&offset=10", 11, 1},
      {"untagged=true&role=library", 2, 2},
      {"q=inner+city", 1, 1},
      {"sort=crate&role=library", 4, 4},
      {"genre=" + std::string(5000, ','), 0, 0},
  };
  // `total` counts the matches before paging and `on_page` what came back: "limit=0" gives 11 and
  // 0, and "offset=10" leaves 1 of 11 however large the limit. The batches add up as well: 8
  // tracks outside any batch, 2 in 20260202 and 1 in 20260101.
  for (const auto& f : filters) {
    const auto r = lib.json("/api/tracks?" + f.query);
    EXPECT_EQ(r["total"], f.total) << f.query.substr(0, 60);
    EXPECT_EQ(r["tracks"].size(), f.on_page) << f.query.substr(0, 60);
  }
  // DWN belongs to Chill, the first family, and DNB to Bass, the ninth. The order follows the
  // families, where sorting by code would put DNB first.
  const auto crate = lib.json("/api/tracks?sort=crate&role=library")["tracks"];
  EXPECT_EQ(crate[0]["genre_code"], "DWN");  // Chill before Bass
  EXPECT_EQ(crate[1]["genre_code"], "DNB");

  // Role narrows the counts, but genre, energy and untagged don't: the answer still holds the DWN
  // track and both untagged ones beside the DNB track the query asks for, 4 in all.
  const auto counts = lib.json("/api/library/counts?role=library&genre=DNB&energy=3&untagged=true");
  ASSERT_TRUE(counts.is_array());
  std::map<std::string, int> by_code;
  for (const auto& c : counts) {
    EXPECT_EQ(member_names(c), (Names{"code", "energy", "count"}));
    // Tracks without a code share the name "-" whatever their energy; the others are named as
    // "DNB/3". Adding up, rather than assigning, keeps the sum right if several rows fall under
    // one name.
    by_code[c["code"].is_null() ? "-" : c["code"].get<std::string>() + "/" + std::to_string(c["energy"].get<int>())] +=
        c["count"].get<int>();
  }
  EXPECT_EQ(by_code, (std::map<std::string, int>{{"DNB/3", 1}, {"DWN/2", 1}, {"-", 2}}));

  // The same track must be the same document in the list, by its id and inside its detail, so that
  // a client can replace one with another.
  const auto goldie = with_title(library["tracks"], "Inner City Life");
  const std::string id = goldie["id"];
  EXPECT_EQ(lib.json("/api/tracks/" + id), goldie);
  const auto detail = lib.json("/api/tracks/" + id + "/detail");
  EXPECT_EQ(member_names(detail), (Names{"track", "path", "source_path", "tags_written_at", "play_count",
                                         "last_played_at", "original_comment", "tag_error"}));
  EXPECT_EQ(detail["track"], goldie);
  EXPECT_EQ(detail["path"], (lib.dir / "Library/20260101/Goldie - Inner City Life.mp3").string());
  EXPECT_TRUE(detail["source_path"].is_null());

  // One fixed answer that never repeats the id, so a very long id, or one with a control character
  // for text direction (E2 80 AE), doesn't come back. "a%2Fb" stays one path segment with a slash
  // in it and is not taken as another route.
  const std::string missing = R"({"error":{"code":"track_not_found","message":"No track with that id."}})";
  const std::vector<std::string> unknown = {"/api/tracks/xyz", "/api/tracks/xyz/detail", "/api/tracks/a%2Fb",
                                           "/api/tracks/%E2%80%AE" + std::string(4096, 'x')};
  for (const auto& target : unknown) {
    const auto r = lib.get(target);
    EXPECT_EQ(r.status, 404u) << target.substr(0, 40);
    EXPECT_EQ(r.body, missing) << target.substr(0, 40);
  }

  // A track whose file has gone is still found.
  std::filesystem::remove(lib.dir / "Library/Outside.mp3");
  EXPECT_EQ(lib.json("/api/tracks/" + with_title(library["tracks"], "Outside")["id"].get<std::string>())["title"],
            "Outside");
  } catch (const std::exception& e) { ADD_FAILURE() << e.what() << lib.log(); }
}

// Folders, batches, settings and references are read before the rescans, because `scan` is null
// only as long as no scan has run since the server started.
TEST(ApiServe, FoldersBatchesSettingsReferencesAndRescans) {
  const ServedLibrary lib;
  const auto folders = lib.json("/api/folders");
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(member_names(folders[0]), (Names{"name", "role", "path", "exists", "counts", "scan"}));
  EXPECT_EQ(folders[0]["name"], "Inbox");
  EXPECT_EQ(folders[0]["role"], "inbox");
  EXPECT_EQ(folders[0]["path"], (lib.dir / "Inbox").string());
  EXPECT_EQ(folders[0]["exists"], true);
  EXPECT_EQ(folders[0]["counts"], (ordered_json{{"tracks", 7}, {"unreadable", 0}, {"missing", 0}, {"untriaged", 7}}));
  EXPECT_TRUE(folders[0]["scan"].is_null());  // no scan since the server started
  EXPECT_EQ(folders[1]["role"], "library");
  // Untriaged is a count for the Inbox: the library folder has 0 although two of its tracks have
  // no genre.
  EXPECT_EQ(folders[1]["counts"], (ordered_json{{"tracks", 4}, {"unreadable", 0}, {"missing", 0}, {"untriaged", 0}}));

  const auto batches = lib.json("/api/batches");
  // Newest batch first and the tracks outside a batch last, with totals that add up to the
  // library's 4. An ordered_json compares its members in order, so their order is part of the
  // check.
  EXPECT_EQ(batches, ordered_json::parse(R"([
    {"name":"20260202","folder":"Library","total":2,"untagged":1},
    {"name":"20260101","folder":"Library","total":1,"untagged":0},
    {"name":null,"folder":"Library","total":1,"untagged":1}])"));

  const auto config = lib.json("/api/config");
  EXPECT_EQ(member_names(config), (Names{"start_offset_percent", "auto_advance", "batch_order", "undo_seconds",
                                         "keep_to", "transcoded", "delete_to", "to_delete_folder",
                                         "inbox_left_alone", "server_version", "album_template"}));
  EXPECT_EQ(config["keep_to"], "Library");
  EXPECT_EQ(config["batch_order"], "newest_first");
  EXPECT_EQ(config["to_delete_folder"], "~/TO_DELETE");  // HOME is the scratch folder
  EXPECT_EQ(config["delete_to"], "~/TO_DELETE");
  EXPECT_EQ(config["inbox_left_alone"], true);
  EXPECT_EQ(config["server_version"], "0.1.1");
  EXPECT_EQ(config["album_template"], "{family} {genre} {energy_tag} {name}");
  EXPECT_TRUE(config["transcoded"].is_array());

  // Each reference text is paired with the track that matches it, or with null: the second finds
  // the Goldie track, the first finds none.
  const auto references = lib.json("/api/taxonomy/genres/DNB/references");
  ASSERT_EQ(references.size(), 4u);
  EXPECT_EQ(member_names(references[1]), (Names{"text", "track"}));
  EXPECT_EQ(references[1]["text"], "Goldie \xE2\x80\x93 Inner City Life (3)");
  EXPECT_EQ(references[1]["track"]["title"], "Inner City Life");
  EXPECT_TRUE(references[0]["track"].is_null());
  // A code with a known variant gets the references of its base genre. An unknown base or an
  // unknown variant gets an empty list with 200, not a 404.
  EXPECT_EQ(lib.json("/api/taxonomy/genres/DNB.LIQ/references"), references);
  EXPECT_EQ(lib.json("/api/taxonomy/genres/NOPE/references"), ordered_json::array());
  EXPECT_EQ(lib.json("/api/taxonomy/genres/DNB.NOPE/references"), ordered_json::array());

  // No body, an empty object and a null folder all mean every folder. Unknown members are passed
  // over, and a one-element array is read by position, its element being the folder. The name must
  // match exactly: "inbox" is not "Inbox".
  const struct {
    std::string content_type;
    std::optional<std::string> body;
    unsigned status;
    std::string answer;
  } rescans[] = {
      {"", std::nullopt, 200, R"({"folders":["Inbox","Library"]})"},
      {"application/json", "{}", 200, R"({"folders":["Inbox","Library"]})"},
      {"application/json", R"({"folder":null,"other":1})", 200, R"({"folders":["Inbox","Library"]})"},
      {"application/json", R"({"folder":"Library"})", 200, R"({"folders":["Library"]})"},
      {"application/json", R"(["Inbox"])", 200, R"({"folders":["Inbox"]})"},
      {"application/json", R"({"folder":"inbox"})", 404,
       R"({"error":{"code":"folder_not_found","message":"No [[folder]] is named \"inbox\"."}})"},
      {"text/plain", "{}", 415, "Expected request with `Content-Type: application/json`"},
  };
  for (const auto& r : rescans) {
    const auto reply = lib.post("/api/library/rescan", r.body, r.content_type);
    EXPECT_EQ(reply.status, r.status) << r.content_type << " " << r.body.value_or("(none)");
    EXPECT_EQ(reply.body, r.answer) << r.content_type << " " << r.body.value_or("(none)");
  }
}

// Follows one release through skip, a repeated skip and unskip, and checks after the changes that
// the lists and the folder counts agree with the events.
TEST(ApiServe, InboxReleasesAndSkipsReachTheEventStream) {
  const ServedLibrary lib;
  const auto list = lib.json("/api/inbox/releases");
  EXPECT_EQ(member_names(list), (Names{"releases", "settling", "skipped_count"}));
  // Release One, Second, Third and the loose files; the last are a release of their own.
  ASSERT_EQ(list["releases"].size(), 4u);
  EXPECT_EQ(list["releases"][3]["key"], "");  // the loose files last
  EXPECT_EQ(list["settling"], 0);
  EXPECT_EQ(list["skipped_count"], 0);
  // A folder that isn't an inbox gives an empty list here, while naming it in a skip further down
  // is a 404.
  EXPECT_EQ(lib.json("/api/inbox/releases?folder=Library")["releases"].size(), 0u);
  EXPECT_EQ(lib.json("/api/inbox/releases?q=alpha")["releases"].size(), 1u);

  const auto third = lib.json("/api/inbox/release?folder=Inbox&key=Third");
  EXPECT_EQ(member_names(third), (Names{"release", "groups"}));
  // The folder Third holds its tracks in subfolders, which come back as groups of the one release.
  ASSERT_EQ(third["groups"].size(), 2u);
  EXPECT_EQ(third["groups"][0]["name"], "CD1");
  EXPECT_EQ(lib.json("/api/inbox/release?folder=Inbox&key=")["release"]["track_count"], 2);

  // The stream is opened and its response head read before the first skip, so the skip's event
  // can't be sent before anyone listens.
  morvel_test::Client events(lib.port);
  events.write_request({"GET", "/api/events", {}, std::nullopt});
  events.read_until("\r\n\r\n");

  const std::string b = key_body("Inbox", k_release_b);
  for (int i = 0; i < 2; ++i) {  // a second skip changes nothing but is answered and told alike
    const auto skip = lib.post("/api/inbox/skip", b);
    EXPECT_EQ(skip.status, 204u);
    EXPECT_EQ(skip.body, "");
    // Told as a skip of that release, not of any track.
    const auto told = events.read_until(R"("releases":[{"folder":"Inbox","key":")" + k_release_b + R"("}])");
    // The text read so far ends with the list of releases, so the start of the same event, with
    // its type and change, must already be in it.
    EXPECT_NE(told.find(R"({"type":"tracks.changed","change":"skip","folders":[{"name":"Inbox")"), std::string::npos) << told;
  }
  // Both lists give the number of skipped releases, also the one that leaves them out, so a client
  // can show the count without asking twice.
  const auto after = lib.json("/api/inbox/releases");
  EXPECT_EQ(after["releases"].size(), 3u);
  EXPECT_EQ(after["skipped_count"], 1);
  const auto skipped = lib.json("/api/inbox/releases?skipped=true");
  ASSERT_EQ(skipped["releases"].size(), 1u);
  EXPECT_EQ(skipped["releases"][0]["key"], k_release_b);
  EXPECT_EQ(skipped["releases"][0]["skipped"], true);
  EXPECT_EQ(skipped["skipped_count"], 1);
  // The skipped release has one track, so the 7 untriaged become 6, and the next line shows the
  // track count falling with them.
  EXPECT_EQ(lib.json("/api/folders")[0]["counts"]["untriaged"], 6);  // the skipped track left out
  EXPECT_EQ(lib.json("/api/folders")[0]["counts"]["tracks"], 6);

  const std::string gone = R"({"error":{"code":"release_not_found","message":"No release with that name in this inbox."}})";
  EXPECT_EQ(lib.post("/api/inbox/skip", key_body("Inbox", "Nope")).body, gone);
  // The folder exists, but it is a library folder and holds no releases to skip, so it is refused
  // like an unknown name.
  EXPECT_EQ(lib.post("/api/inbox/skip", key_body("Library", "")).status, 404u);
  EXPECT_EQ(lib.get("/api/inbox/release?folder=Inbox&key=Nope").body, gone);
  // An unskip asks for a state that already holds, so a name nobody skipped is answered like a
  // success; a skip has to find its release first.
  EXPECT_EQ(lib.post("/api/inbox/unskip", key_body("Inbox", "Nope")).status, 204u);  // not an error

  // The same body as for the skip: folder and key together name the release in both directions.
  EXPECT_EQ(lib.post("/api/inbox/unskip", b).status, 204u);
  events.read_until("tracks.changed");
  EXPECT_EQ(lib.json("/api/inbox/releases")["releases"].size(), 4u);

  // The loose files are the release with the empty key.
  EXPECT_EQ(lib.post("/api/inbox/skip", key_body("Inbox", "")).status, 204u);
  EXPECT_EQ(lib.json("/api/inbox/releases?skipped=true")["releases"][0]["key"], "");
}

// Release lists are kept between requests: every write, by this server or by another process on
// the same database file, shows in the next list of every kind.
TEST(ApiServe, ReleaseListsFollowEveryWrite) {
  const ServedLibrary lib;
  // Tells three cases apart: the artist, "(none)" when the release has no artist, and "(no
  // release)" when it isn't in the list, so a failure shows which one was met.
  const auto third_artist = [&](const std::string& target) -> std::string {
    const auto doc = lib.json(target);
    for (const auto& r : doc["releases"]) {
      if (r["key"] == "Third") return r["artist"].is_string() ? r["artist"].get<std::string>() : "(none)";
    }
    return "(no release)";
  };
  // Three lists that differ in folder and sort order. A change has to reach each of them, not just
  // the one asked for last.
  const std::vector<std::string> targets = {"/api/inbox/releases", "/api/inbox/releases?sort=name",
                                            "/api/inbox/releases?folder=Inbox&sort=year"};
  std::string artist = "C";
  // Each round checks first and edits afterwards: the rounds see "C", "Edited 0" and "Edited 1",
  // and the loop after them checks "Edited 2".
  for (int i = 0; i < 3; ++i) {
    for (const auto& t : targets) {
      // The second read can come from the kept list, so it must equal the first; after an edit,
      // the first read must not.
      for (int twice = 0; twice < 2; ++twice) EXPECT_EQ(third_artist(t), artist) << t << " after " << i << " edits";
    }
    // Another process changes the release's artist (a rescan leaves it, the files being unchanged).
    artist = "Edited " + std::to_string(i);
    // A connection of the test's own to the same file. The server isn't told of this write, so it
    // can learn of it only from the database.
    auto conn = morvel_core::db::open((lib.dir / "data" / "morvel.db").string());
    conn.prepare("UPDATE tracks SET artist = ?1 WHERE release_dir = 'Third'").bind_all(artist).run();
  }
  for (const auto& t : targets) EXPECT_EQ(third_artist(t), artist) << t;
  // This server's own write.
  ASSERT_EQ(lib.post("/api/inbox/skip", key_body("Inbox", "Third")).status, 204u);
  for (const auto& t : targets) EXPECT_EQ(third_artist(t), "(no release)") << t;
  EXPECT_EQ(third_artist("/api/inbox/releases?skipped=true"), artist);
}

// Sends one server a run of malformed requests, then checks that nothing was stored, that it still
// answers and that it logged no error. The statuses tell the stages apart: 400 for an unreadable
// URL, query or JSON text, 413 for size, 415 for the content type, 422 for JSON of the wrong
// shape.
TEST(ApiServe, BadInputIsRefusedWithoutHarm) {
  const ServedLibrary lib;
  // Brackets nested 100,000 deep: a parser that calls itself for each level could run out of
  // stack. The text is valid JSON, so the answer is 422 for its shape and not 400.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // The folder's name alone is 2 MiB, so the few characters around it put the body just over that
  // size.
  const std::string big = "{\"folder\":\"" + std::string(2 * 1024 * 1024, 'x') + "\",\"key\":\"\"}";
  const struct {
    std::string method, target, content_type;
    std::optional<std::string> body;
    unsigned status;
    std::string starts;  // the beginning of the plain-text refusal; "" for any body
  } cases[] = {
      {"GET", "/api/tracks?limit=ten", "", {}, 400, "Failed to deserialize query string: limit: invalid digit"},
      {"GET", "/api/tracks?liked=1", "", {}, 400, "Failed to deserialize query string: liked: "},
      {"GET", "/api/tracks?genre=A&genre=B", "", {}, 400, "Failed to deserialize query string: duplicate field `genre`"},
      {"GET", "/api/library/counts?q=" + std::string(1001, 'w'), "", {}, 400, "Failed to deserialize query string: q: "},
      {"GET", "/api/tracks?limit=-1", "", {}, 400, "Failed to deserialize query string: limit: "},
      {"GET", "/api/tracks?offset=99999999999", "", {}, 400, "Failed to deserialize query string: offset: "},
      {"GET", "/api/tracks?sort=%27%3B--&x=%FF", "", {}, 200, ""},
      {"GET", "/api/inbox/releases?sort=artist", "", {}, 400, "Failed to deserialize query string: sort: unknown variant `artist`"},
      {"GET", "/api/inbox/releases?sort=Name", "", {}, 400, "Failed to deserialize query string: sort: "},
      {"GET", "/api/inbox/release?folder=Inbox", "", {}, 400, "Failed to deserialize query string: missing field `key`"},
      {"GET", "/api/tracks/%FF", "", {}, 400, "Invalid URL: "},
      {"GET", "/api/tracks/a%00b", "", {}, 400, "Invalid URL: "},
      {"GET", "/api/taxonomy/genres/%00/references", "", {}, 400, "Invalid URL: "},
      {"GET", "/api/taxonomy/genres/" + std::string(4096, 'D') + "/references", "", {}, 200, "[]"},
      {"POST", "/api/inbox/skip", "", std::string("{}"), 415, "Expected request with `Content-Type: application/json`"},
      {"POST", "/api/inbox/skip", "application/json", std::string(""), 400, "Failed to parse the request body as JSON: "},
      {"POST", "/api/inbox/skip", "application/json", std::string("{\"folder\":"), 400, "Failed to parse the request body as JSON: "},
      {"POST", "/api/inbox/skip", "application/json", std::string("[]"), 422, "Failed to deserialize the JSON body into the target type: "},
      {"POST", "/api/inbox/skip", "application/json", std::string(R"({"folder":"Inbox"})"), 422, "Failed to deserialize the JSON body into the target type: missing field `key`"},
      {"POST", "/api/inbox/skip", "application/json", std::string(R"({"folder":"Inbox","key":1})"), 422, "Failed to deserialize the JSON body into the target type: key: invalid type"},
      {"POST", "/api/inbox/skip", "application/json", std::string(R"({"folder":"A","folder":"B","key":""})"), 422, "Failed to deserialize the JSON body into the target type: duplicate field `folder`"},
      {"POST", "/api/inbox/unskip", "application/json", deep, 422, "Failed to deserialize the JSON body into the target type: "},
      {"POST", "/api/inbox/skip", "application/json", big, 413, "Failed to buffer the request body: length limit exceeded"},
      {"POST", "/api/library/rescan", "application/json", deep, 422, "Failed to deserialize the JSON body into the target type: "},
      {"POST", "/api/library/rescan", "application/json", std::string(R"({"folder":"A","folder":null})"), 422, "Failed to deserialize the JSON body into the target type: duplicate field `folder`"},
      {"POST", "/api/library/rescan", "application/json", std::string(R"({"folder":7})"), 422, "Failed to deserialize the JSON body into the target type: folder: invalid type"},
      {"POST", "/api/library/rescan", "application/json", std::string(R"(["Inbox","Library"])"), 422, "Failed to deserialize the JSON body into the target type: invalid length 2"},
      {"POST", "/api/library/rescan", "application/json", big, 413, "Failed to buffer the request body: "},
      {"GET", "/api/inbox/skip", "", {}, 405, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.content_type.empty()) headers.emplace_back("Content-Type", c.content_type);
    const auto r = morvel_test::request(lib.port, {c.method, c.target, headers, c.body});
    // Target and body are cut short for the failure message, since some of them are thousands or
    // millions of characters long.
    const std::string what = c.method + " " + c.target.substr(0, 60) + " " + c.body.value_or("").substr(0, 40);
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.body.substr(0, 200);
    // Only the start is compared, because the rest may carry details such as a position in the
    // text. An empty `starts` matches any body.
    EXPECT_EQ(r.body.substr(0, c.starts.size()), c.starts) << what;
    // Refusals made while reading the URL, query or body are plain text. 404 and 405 are left out
    // because they don't come from that reading.
    if (r.status >= 400 && r.status < 500 && r.status != 404 && r.status != 405) {
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << what;
    }
  }
  // Several of the refused bodies were skips; had one been carried out in part, it would show in
  // this count.
  EXPECT_EQ(lib.json("/api/inbox/releases")["skipped_count"], 0);  // nothing was skipped
  EXPECT_EQ(lib.get("/api/me").status, 200u);
  // Bad input is the client's doing, so none of the cases may leave an ERROR line in the server's
  // log.
  EXPECT_EQ(lib.log().find(" ERROR "), std::string::npos) << lib.log();
}

// A double ends near 1.8e308, so 1e309 and -1e400 are correct JSON text whose value can't be held.
// This must be a refusal with 400 on the listed routes, not an exception from the parser that
// turns into a 500.
TEST(ApiServe, ANumberOutOfRangeIsAnUndecodableBodyOnEveryRoute) {
  const ServedLibrary lib;
  // Every route that reads a body (the energy routes refuse before reading one).
  const std::pair<std::string, std::string> routes[] = {
      {"PATCH", "/api/tracks/t1"},          {"POST", "/api/tracks/bulk"},
      {"POST", "/api/tracks/delete"},       {"POST", "/api/tracks/undo-delete"},
      {"POST", "/api/inbox/keep"},          {"POST", "/api/inbox/undo-keep"},
      {"POST", "/api/inbox/discard"},       {"POST", "/api/taxonomy/families"},
      {"PATCH", "/api/taxonomy/families/1"}, {"POST", "/api/taxonomy/genres"},
      {"PATCH", "/api/taxonomy/genres/DNB"}, {"POST", "/api/taxonomy/labels"},
      {"PATCH", "/api/taxonomy/labels/vocal"}, {"POST", "/api/inbox/skip"},
      {"POST", "/api/inbox/unskip"},        {"POST", "/api/library/rescan"},
  };
  for (const auto& [method, target] : routes) {
    // Most routes have no `energy` field at all, and the track, family and label named in the
    // paths need not exist. The answer is 400 regardless, so the number is refused while the text
    // is parsed, before its shape or the target is looked at. The second body has the number one
    // level down.
    for (const std::string body : {R"({"energy":1e309})", R"({"ids":[],"patch":{"energy":-1e400}})"}) {
      const auto r = morvel_test::request(lib.port, {method, target, {{"Content-Type", "application/json"}}, body});
      const std::string what = method + " " + target + " " + body;
      EXPECT_EQ(r.status, 400u) << what << "\n" << r.body;
      EXPECT_EQ(r.body, "Failed to parse the request body as JSON: a number is out of range") << what;
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << what;
    }
  }
  EXPECT_EQ(lib.log().find(" ERROR "), std::string::npos) << lib.log();
  // The JSON library begins its exception texts with "json.exception"; finding that in the log
  // would mean the raw exception got through.
  EXPECT_EQ(lib.log().find("json.exception"), std::string::npos) << lib.log();
}

// Sixteen clients read four endpoints while one more skips, unskips and rescans for ten seconds.
// Each answer must be 200 with a complete JSON document, whatever was being written at that
// moment.
TEST(ApiServe, ListsStayWholeWhileSkipsAndRescansRun) {
  const ServedLibrary lib;
  const std::vector<std::string> targets = {"/api/tracks", "/api/library/counts", "/api/folders",
                                            "/api/inbox/releases"};
  std::atomic<bool> stop{false};
  std::atomic<int> answers{0};
  std::atomic<int> failures{0};
  std::mutex first_mutex;
  std::string first_failure;
  const auto fail = [&](const std::string& what) {
    // `failures++` returns the old count, so exactly one thread sees 0 and stores its text; later
    // failures are only counted. The main thread reads the text after joining the others.
    if (failures++ == 0) {
      const std::lock_guard lock(first_mutex);
      first_failure = what;
    }
  };
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&, i] {
      try {
        // One client for the thread's whole life, so its requests follow one another through the
        // same object.
        morvel_test::Client c(lib.port);
        // Starting at the thread's own number spreads the clients over the targets: client 5
        // begins with 5 % 4 = 1, the counts, and then goes round.
        for (std::size_t n = static_cast<std::size_t>(i); !stop; ++n) {
          const auto& target = targets[n % targets.size()];
          const auto r = c.send({"GET", target, {}, std::nullopt});
          // `accept` only tells whether the body parses and throws nothing, so an answer cut short
          // or mixed with another is counted and the loop goes on.
          if (r.status != 200 || !nlohmann::json::accept(r.body)) fail(target + ": " + std::to_string(r.status) + " " + r.body.substr(0, 200));
          ++answers;
        }
      } catch (const std::exception& e) {
        // An exception that left the thread's function would end the whole test program, so it is
        // counted as a failure instead. This client then stops, while the others carry on.
        fail(e.what());
      }
    });
  }
  std::thread changer([&] {
    try {
      morvel_test::Client c(lib.port);
      const std::vector<std::pair<std::string, std::string>> json{{"Content-Type", "application/json"}};
      const std::string body = key_body("Inbox", k_release_a);
      while (!stop) {
        // The flag is looked at only between rounds, so a skip is followed by its unskip unless a
        // request throws, and the next round starts with the release back in the list.
        for (const std::string target : {"/api/inbox/skip", "/api/inbox/unskip"}) {
          const auto r = c.send({"POST", target, json, body});
          if (r.status != 204) fail(target + ": " + std::to_string(r.status) + " " + r.body);
        }
        // The rescan is sent without a body, which asks for both folders, so scans overlap with
        // the lists and the skips.
        const auto r = c.send({"POST", "/api/library/rescan", {}, std::nullopt});
        if (r.status != 200 || !nlohmann::json::accept(r.body)) fail("rescan: " + std::to_string(r.status));
      }
    } catch (const std::exception& e) {
      fail(e.what());
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(10));
  // The threads see the flag once their current request is answered. They must be joined before
  // the counters, the failure text and the server's log are read.
  stop = true;
  for (auto& t : clients) t.join();
  changer.join();
  EXPECT_EQ(failures, 0) << first_failure;
  // Guards against an empty success: with hardly any answers, having no failures would prove
  // nothing.
  EXPECT_GT(answers, 100);
  EXPECT_EQ(lib.log().find(" ERROR "), std::string::npos) << lib.log();
}

}  // namespace
