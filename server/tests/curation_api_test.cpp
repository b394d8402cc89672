// Keep, undo keep, deletes and discards through the real `morvel serve`: files, folders, rows
// and tags as a DJ sees them, bad input that changes nothing, races between requests, and keeps
// and undos killed halfway and put right at the next start.

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

#include "support/curation_world.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using morvel_test::CurationWorld;
using morvel_test::read_file;

using Clock = std::chrono::steady_clock;

std::vector<std::string> files_under(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::int64_t tag_writes(CurationWorld& w) {
  return std::stoll(w.value("SELECT CAST(count(*) AS TEXT) FROM tag_writes WHERE ?1 = ?1 AND (written_at IS NOT NULL OR error IS NOT NULL)", "x").value_or("0"));
}

TEST(CurationApi, KeepUndoAndKeepAgainThenTagsAreWrittenOnce) {
  for (const std::string mode : {"copy", "move"}) {
    SCOPED_TRACE(mode);
    CurationWorld w(mode);
    const auto a = w.tone("Artist - Release/01 One.mp3");
    const auto b = w.tone("Artist - Release/02 Two.mp3");
    const std::string original = read_file(a);
    w.scan();
    const auto ids = w.ids();
    const auto id_a = ids.at("Inbox/Artist - Release/01 One.mp3");
    const auto id_b = ids.at("Inbox/Artist - Release/02 Two.mp3");
    w.sql("UPDATE tracks SET genre_code = 'DNB.LIQ', energy = 4");
    w.serve();
    morvel_test::Client events(w.port);
    events.write_request({"GET", "/api/events", {}, std::nullopt});
    events.read_until("\r\n\r\n");

    const auto first = w.post_json("/api/inbox/keep", {{"ids", {id_a, id_b, id_a}}});
    const auto kept_at = Clock::now();
    const std::string batch = first["batch"];
    ASSERT_EQ(first["kept"].size(), 2u) << first;
    EXPECT_EQ(first["failed"], json::array());
    EXPECT_EQ(first["kept"][0]["dest"], batch + "/01 One.mp3");
    const fs::path kept_a = w.dir / "Library" / batch / "01 One.mp3";
    EXPECT_TRUE(read_file(kept_a) == original);
    EXPECT_EQ(fs::exists(a), mode == "copy");
    const auto seen = events.read_until("tracks.changed");
    EXPECT_LT(seen.find("batch.created"), seen.find("tracks.changed")) << seen;
    EXPECT_EQ(w.value("SELECT role FROM tracks WHERE id = ?1", id_a), "library");

    const auto undone = w.post_json("/api/inbox/undo-keep", {{"undo_token", first["undo_token"]}});
    EXPECT_EQ(undone, json({{"restored", 2}, {"failed", json::array()}}));
    EXPECT_FALSE(fs::exists(w.dir / "Library" / batch)) << "the folder the keep created goes";
    EXPECT_TRUE(read_file(a) == original);
    EXPECT_EQ(w.value("SELECT role FROM tracks WHERE id = ?1", id_a), "inbox");

    // Kept again a little later: the first keep's timer must not tag the files inside this keep's
    // window. (Late enough that this keep's own timer is seconds away when it is undone below.)
    std::this_thread::sleep_until(kept_at + 5s);
    const auto second = w.post_json("/api/inbox/keep", {{"ids", {id_a, id_b}}});
    ASSERT_EQ(second["kept"].size(), 2u) << second;
    std::this_thread::sleep_until(kept_at + 12800ms);  // past the first keep's tag time (10 s + 1.5 s)
    EXPECT_EQ(tag_writes(w), 0);
    EXPECT_EQ(w.post_json("/api/inbox/undo-keep", {{"undo_token", second["undo_token"]}})["restored"], 2);

    // The tag time counts from the keep's own work, before its answer: the bound below is from the
    // moment the request went out.
    const auto third_sent = Clock::now();
    const auto third = w.post_json("/api/inbox/keep", {{"ids", {id_a, id_b}}});
    ASSERT_EQ(third["kept"].size(), 2u) << third;
    const auto third_at = Clock::now();
    while (tag_writes(w) < 2 && Clock::now() - third_at < 40s) std::this_thread::sleep_for(100ms);
    EXPECT_GE(Clock::now() - third_sent, 10s) << "answered after " << (third_at - third_sent).count() / 1'000'000
                                              << " ms\n" << morvel_test::log_of(w.server);
    std::this_thread::sleep_for(2s);  // time for a third write, which must not come
    EXPECT_EQ(tag_writes(w), 2);
    EXPECT_EQ(w.probe_album(kept_a), "09 DNB.LIQ E4 Drum & Bass (Liquid)");
    if (mode == "copy") {
      EXPECT_TRUE(read_file(a) == original) << "the Inbox original is never touched";
    }
    // Tags written: the keep can't be undone any more.
    const auto late = w.post_json("/api/inbox/undo-keep", {{"undo_token", third["undo_token"]}});
    EXPECT_EQ(late["restored"], 0);
    EXPECT_EQ(late["failed"][0]["error"], "its tags have been written since it was kept");
    EXPECT_EQ(w.stop(), 0) << morvel_test::log_of(w.server);
  }
}

TEST(CurationApi, BadInputChangesNothing) {
  CurationWorld w;
  w.tone("Rel/01.mp3");
  w.scan();
  const auto id = w.ids().at("Inbox/Rel/01.mp3");
  w.serve();
  struct Case {
    std::string method, target;
    std::optional<std::string> content_type;
    std::string body;
    unsigned status;
    std::string contains;
  };
  const std::string big(2 * 1024 * 1024 + 10, ' ');
  const std::vector<Case> cases = {
      // Refused by the HTTP layer.
      {"POST", "/api/inbox/keep", std::nullopt, R"({"ids":[")" + id + R"("]})", 415, ""},
      {"POST", "/api/inbox/keep", "application/json", R"({"ids":[)", 400, ""},
      {"POST", "/api/inbox/keep", "application/json", R"({"ids":"x"})", 422, ""},
      {"POST", "/api/inbox/keep", "application/json", "[" + big + "]", 413, ""},
      {"POST", "/api/inbox/undo-keep", "application/json", R"({})", 422, ""},
      {"POST", "/api/tracks/delete", "application/json", R"({"ids":[1]})", 422, ""},
      {"POST", "/api/inbox/discard", "application/json", R"({"ids":[],"move_folder":{"folder":"Inbox"}})", 422, ""},
      {"POST", "/api/tracks/undo-delete", "text/plain", R"({"undo_token":"x"})", 415, ""},
      // Batch names that can't be one folder are refused before any work, with no undo token.
      {"POST", "/api/inbox/keep", "application/json", R"({"ids":[")" + id + R"("],"batch":".."})", 400,
       R"({"error":{"code":"invalid","message":"\"..\" can't be a batch folder)"},
      {"POST", "/api/inbox/keep", "application/json", R"({"ids":[")" + id + R"("],"batch":"../escape"})", 400,
       R"("code":"invalid")"},
      {"POST", "/api/inbox/keep", "application/json", R"({"ids":[")" + id + R"("],"batch":"a/b"})", 400,
       R"("code":"invalid")"},
      {"POST", "/api/inbox/keep", "application/json", R"({"ids":[")" + id + R"("],"batch":""})", 400,
       R"("code":"invalid")"},
      {"POST", "/api/inbox/keep", "application/json", R"({"ids":[")" + id + R"("],"batch":"."})", 400,
       R"("code":"invalid")"},
      {"POST", "/api/inbox/keep", "application/json", R"({"ids":[")" + id + R"("],"batch":"2026\u00001019"})", 400,
       R"("code":"invalid")"},
      {"POST", "/api/inbox/keep", "application/json", R"({"ids":[")" + id + R"("],"batch":")" + std::string(256, '1') + R"("})",
       400, R"("code":"invalid")"},
      // A folder name that inbox.batch_format doesn't make fails every track.
      {"POST", "/api/inbox/keep", "application/json", R"({"ids":[")" + id + R"("],"batch":".x"})", 200,
       "that isn't a batch folder name"},
      {"POST", "/api/inbox/keep", "application/json", R"({"ids":[")" + id + R"("],"batch":"2026-10-19"})", 200,
       "that isn't a batch folder name"},
      // Unknown ids and tokens.
      {"POST", "/api/inbox/keep", "application/json", R"({"ids":["nope"]})", 200, R"({"id":"nope","error":"track not found"})"},
      {"POST", "/api/inbox/undo-keep", "application/json", R"({"undo_token":"nope"})", 200, R"({"restored":0,"failed":[]})"},
      {"DELETE", "/api/tracks/nope", std::nullopt, "", 404, "track_not_found"},
      {"POST", "/api/tracks/delete", "application/json", R"({"ids":["nope"]})", 202, R"("count":0)"},
      {"POST", "/api/inbox/discard", "application/json", R"({"ids":["nope"]})", 200, R"("count":0)"},
      {"POST", "/api/tracks/undo-delete", "application/json", R"({"undo_token":"nope"})", 410, "undo_expired"},
      // Release folders that aren't one.
      {"POST", "/api/inbox/discard", "application/json", R"({"ids":[")" + id + R"("],"move_folder":{"folder":"Inbox","key":".."}})", 400, "bad_folder"},
      {"POST", "/api/inbox/discard", "application/json", R"({"ids":[")" + id + R"("],"move_folder":{"folder":"Inbox","key":""}})", 400, "bad_folder"},
      {"POST", "/api/inbox/discard", "application/json", R"({"ids":[")" + id + R"("],"move_folder":{"folder":"Inbox","key":"a/b"}})", 400, "bad_folder"},
      {"POST", "/api/inbox/discard", "application/json", R"({"ids":[")" + id + R"("],"move_folder":{"folder":"Inbox","key":")" + (w.dir / "Inbox/Rel").string() + R"("}})", 400, "bad_folder"},
      {"POST", "/api/inbox/discard", "application/json", R"({"ids":[")" + id + R"("],"move_folder":{"folder":"Inbox","key":"Link"}})", 400, "bad_folder"},
      {"POST", "/api/inbox/discard", "application/json", R"({"ids":[")" + id + R"("],"move_folder":{"folder":"Library","key":"Rel"}})", 400, "bad_folder"},
  };
  fs::create_directory_symlink(w.dir / "Inbox/Rel", w.dir / "Inbox/Link");
  const auto inbox_before = files_under(w.dir / "Inbox");
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.content_type) headers.emplace_back("Content-Type", *c.content_type);
    const auto r = morvel_test::request(w.port, {c.method, c.target, headers,
                                                 c.method == "DELETE" ? std::nullopt : std::optional(c.body)});
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body.substr(0, 80) << "\n" << r.body;
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << c.target << " " << c.body.substr(0, 80) << "\n" << r.body;
    if (c.status >= 400 && c.target == "/api/inbox/keep") {
      EXPECT_EQ(r.body.find("undo_token"), std::string::npos) << r.body;
    }
  }
  EXPECT_EQ(files_under(w.dir / "Library"), std::vector<std::string>{});
  EXPECT_EQ(files_under(w.dir / "Inbox"), inbox_before);
  EXPECT_EQ(w.value("SELECT state || ' ' || role FROM tracks WHERE id = ?1", id), "ok inbox");
  EXPECT_EQ(w.value("SELECT CAST(count(*) AS TEXT) FROM transfers WHERE ?1 = ?1", "x"), "0");
}

TEST(CurationApi, DeletesWaitForTheUndoWindow) {
  // A window a busy machine's requests fit in: the undo below must come within it.
  CurationWorld w("copy", 5);
  const auto loose = w.tone("loose.mp3");
  const auto a = w.tone("Rel/01.mp3");
  const auto b = w.tone("Rel/02.mp3");
  w.scan();
  auto ids = w.ids();
  w.serve();

  // Deleted, then undone: nothing happens to the files.
  auto pending = w.post_json("/api/tracks/delete", {{"ids", {ids["Inbox/Rel/01.mp3"], ids["Inbox/Rel/02.mp3"]}}}, 202);
  EXPECT_EQ(pending["count"], 2);
  EXPECT_EQ(pending["undo_seconds"], 5);
  EXPECT_EQ(w.value("SELECT state FROM tracks WHERE id = ?1", ids["Inbox/Rel/01.mp3"]), "pending_delete");
  EXPECT_EQ(w.post_json("/api/tracks/undo-delete", {{"undo_token", pending["undo_token"]}}),
            json({{"restored", 2}, {"failed", json::array()}}));
  EXPECT_EQ(w.post("/api/tracks/undo-delete", json({{"undo_token", pending["undo_token"]}}).dump()).status, 410u);
  std::this_thread::sleep_for(5500ms);  // past the window: time for a disposal, which must not come
  EXPECT_TRUE(fs::exists(a));
  EXPECT_EQ(w.value("SELECT state FROM tracks WHERE id = ?1", ids["Inbox/Rel/01.mp3"]), "ok");

  // Discarded in copy mode: the file stays, the track leaves the Inbox; the whole release folder
  // moves to TO_DELETE.
  pending = w.post_json("/api/inbox/discard", {{"ids", {ids["Inbox/loose.mp3"]}}});
  EXPECT_EQ(pending["count"], 1);
  auto release = w.post_json("/api/inbox/discard", {{"ids", {ids["Inbox/Rel/01.mp3"], ids["Inbox/Rel/02.mp3"]}},
                                                     {"move_folder", {{"folder", "Inbox"}, {"key", "Rel"}}}});
  EXPECT_EQ(release["count"], 2);
  // The release's disposal after the window; the loose file's, due at the same time, never comes.
  EXPECT_TRUE(morvel_test::eventually([&] { return fs::exists(w.dir / "TO_DELETE/Inbox/Rel/01.mp3"); }, 60s))
      << morvel_test::log_of(w.server);
  EXPECT_FALSE(fs::exists(w.dir / "Inbox/Rel"));
  EXPECT_TRUE(fs::exists(loose));
  EXPECT_EQ(w.value("SELECT state FROM tracks WHERE id = ?1", ids["Inbox/loose.mp3"]), "ok");
  EXPECT_EQ(w.value("SELECT path FROM discarded_files WHERE path = ?1", loose.string()), loose.string());
  EXPECT_EQ(w.post("/api/tracks/undo-delete", json({{"undo_token", release["undo_token"]}}).dump()).status, 410u);
}

// A whole release discarded: its audio and whatever else its folder holds go together, as one
// folder; in move mode wherever the delete mode sends files, in copy mode (which never disposes of
// an Inbox file) to the delete folder even when library deletes are permanent.
TEST(CurationApi, ADiscardedReleaseGoesAsOneFolder) {
  const std::string release = "Artist C - Release Three";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"move", "folder"}, {"move", "trash"}, {"copy", "permanent"}, {"copy", "trash"}};
  for (const auto& [transfer, mode] : cases) {
    SCOPED_TRACE(transfer + " " + mode);
    CurationWorld w(transfer, 1);
    auto text = read_file(w.dir / "config/config.toml");
    text.replace(text.find("mode = \"folder\""), 15, "mode = \"" + mode + "\"");
    w.dir.write("config/config.toml", text);
    w.tone(release + "/01 One.mp3", 0.3);
    w.tone(release + "/02 Two.mp3", 0.3);
    w.dir.write("Inbox/" + release + "/cover.jpg", "cover");
    w.scan();
    const auto ids = w.ids();
    w.serve({"XDG_DATA_HOME=" + (w.dir / "xdg").string()});
    const auto pending = w.post_json(
        "/api/inbox/discard", {{"ids", {ids.at("Inbox/" + release + "/01 One.mp3"), ids.at("Inbox/" + release + "/02 Two.mp3")}},
                               {"move_folder", {{"folder", "Inbox"}, {"key", release}}}});
    EXPECT_EQ(pending["count"], 2);
    const auto gone = [&] {
      return !fs::exists(w.dir / "Inbox" / release) &&
             !w.value("SELECT id FROM tracks WHERE release_dir = ?1", release).has_value();
    };
    for (const auto until = Clock::now() + 30s; Clock::now() < until && !gone();) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(gone()) << morvel_test::log_of(w.server);
    const bool to_delete_folder = mode == "folder" || transfer == "copy";
    const auto where = to_delete_folder ? w.dir / "TO_DELETE/Inbox" : w.dir / "xdg/Trash/files";
    EXPECT_EQ(files_under(where), (std::vector<std::string>{release + "/01 One.mp3", release + "/02 Two.mp3",
                                                             release + "/cover.jpg"}))
        << morvel_test::log_of(w.server);
    EXPECT_EQ(fs::exists(w.dir / "TO_DELETE"), to_delete_folder);
  }
}

TEST(CurationApi, UndoDeleteAtTheEdgeOfTheWindowIsUndoneOrCarriedOut) {
  CurationWorld w("move", 1);
  std::vector<fs::path> files;
  for (int i = 0; i < 8; ++i) files.push_back(w.tone("Rel/" + std::to_string(i) + ".mp3", 0.3));
  w.scan();
  const auto ids = w.ids();
  w.serve();
  std::mt19937 random(7);
  int undone = 0;
  int carried_out = 0;
  for (int i = 0; i < 8; ++i) {
    const auto rel = fs::relative(files[i], w.dir.path()).string();
    const auto& id = ids.at(rel);
    const auto pending = w.post_json("/api/tracks/delete", {{"ids", {id}}}, 202);
    std::this_thread::sleep_for(std::chrono::milliseconds(900 + random() % 200));
    const auto r = w.post("/api/tracks/undo-delete", json({{"undo_token", pending["undo_token"]}}).dump());
    std::this_thread::sleep_for(1s);  // a disposer that took the request has finished
    if (r.status == 200) {
      ++undone;
      EXPECT_TRUE(fs::exists(files[i])) << i;
      EXPECT_EQ(w.value("SELECT state FROM tracks WHERE id = ?1", id), "ok") << i;
    } else {
      ASSERT_EQ(r.status, 410u) << r.body;
      ++carried_out;
      // The disposer may still be at work on a busy machine: give it time to finish.
      for (int k = 0; k < 100 && w.value("SELECT state FROM tracks WHERE id = ?1", id); ++k) {
        std::this_thread::sleep_for(100ms);
      }
      EXPECT_FALSE(fs::exists(files[i])) << i;
      EXPECT_EQ(w.value("SELECT state FROM tracks WHERE id = ?1", id), std::nullopt) << i;
    }
  }
  EXPECT_EQ(undone + carried_out, 8);
}

TEST(CurationApi, ConcurrentKeepsOfOneReleaseKeepEachFileOnce) {
  CurationWorld w;
  std::vector<std::string> rels;
  for (int i = 0; i < 6; ++i) rels.push_back("Inbox/Rel/" + std::to_string(i) + ".mp3");
  for (int i = 0; i < 6; ++i) w.tone("Rel/" + std::to_string(i) + ".mp3", 0.5);
  w.scan();
  const auto ids = w.ids();
  json all = json::array();
  for (const auto& r : rels) all.push_back(ids.at(r));
  w.serve();
  std::vector<std::thread> threads;
  std::vector<json> replies(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] { replies[t] = w.post_json("/api/inbox/keep", {{"ids", all}, {"batch", "20261019"}}); });
  }
  for (auto& t : threads) t.join();
  std::multiset<std::string> kept;
  for (const auto& r : replies) {
    for (const auto& k : r["kept"]) kept.insert(k["id"].get<std::string>());
  }
  EXPECT_EQ(kept.size(), 6u);
  EXPECT_EQ(std::set<std::string>(kept.begin(), kept.end()).size(), 6u);
  const auto files = files_under(w.dir / "Library");
  EXPECT_EQ(files.size(), 6u);
  for (const auto& f : files) EXPECT_EQ(f.find(" (2)"), std::string::npos) << f;
}

// Records that fail after their file step: the file step is taken back, so that no row names a
// file that is gone and no kept file lies in the library unrecorded; the other tracks go on.
TEST(CurationApi, RecordsThatFailTakeTheirFileStepBack) {
  for (const std::string mode : {"copy", "move"}) {
    SCOPED_TRACE(mode);
    CurationWorld w(mode);
    const auto a = w.tone("Rel/01.mp3");
    const auto b = w.tone("Rel/02.mp3");
    const std::string original = read_file(a);
    const std::string original_b = read_file(b);
    w.scan();
    const auto ids = w.ids();
    const auto id_a = ids.at("Inbox/Rel/01.mp3");
    const auto id_b = ids.at("Inbox/Rel/02.mp3");
    w.sql("CREATE TRIGGER refuse_keep BEFORE UPDATE OF role ON tracks WHEN NEW.role = 'library' AND OLD.id = '" +
          id_b + "' BEGIN SELECT RAISE(ABORT, 'the disk is full'); END;");
    w.serve();
    const auto kept = w.post_json("/api/inbox/keep", {{"ids", {id_a, id_b}}, {"batch", "20261019"}});
    ASSERT_EQ(kept["kept"].size(), 1u) << kept;
    EXPECT_EQ(kept["failed"][0]["id"], id_b);
    EXPECT_TRUE(kept["failed"][0]["error"].get<std::string>().starts_with(
        "couldn't record the keep, so it was undone: the disk is full"))
        << kept;
    EXPECT_EQ(files_under(w.dir / "Library"), std::vector<std::string>{"20261019/01.mp3"});
    EXPECT_TRUE(read_file(b) == original_b);
    EXPECT_NE(morvel_test::log_of(w.server).find("ERROR morvel::curation_api: kept, but couldn't record it track=" + id_b),
              std::string::npos);
    w.stop();

    // The undo of the kept track can't be recorded: the library copy comes back.
    w.sql("DROP TRIGGER refuse_keep; CREATE TRIGGER refuse_undo BEFORE UPDATE OF role ON tracks WHEN NEW.role = "
          "'inbox' BEGIN SELECT RAISE(ABORT, 'the disk is full'); END;");
    w.serve();
    const auto undone = w.post_json("/api/inbox/undo-keep", {{"undo_token", kept["undo_token"]}});
    EXPECT_EQ(undone["restored"], 0);
    EXPECT_TRUE(undone["failed"][0]["error"].get<std::string>().starts_with(
        "couldn't record the undo, so the track stays kept: the disk is full"))
        << undone;
    EXPECT_TRUE(read_file(w.dir / "Library/20261019/01.mp3") == original);
    EXPECT_EQ(fs::exists(a), mode == "copy");
    EXPECT_EQ(w.value("SELECT role FROM tracks WHERE id = ?1", id_a), "library");
    w.stop();
    w.sql("DROP TRIGGER refuse_undo");
    w.serve();
    EXPECT_EQ(w.post_json("/api/inbox/undo-keep", {{"undo_token", kept["undo_token"]}})["restored"], 1);
    EXPECT_TRUE(read_file(a) == original);
  }
}

// An undo-delete whose database step fails answers 500 and gives the request back to its disposer.
TEST(CurationApi, AFailedUndoDeleteLeavesTheDeleteToItsDisposer) {
  CurationWorld w("move", 1);
  const auto a = w.tone("Rel/01.mp3");
  w.scan();
  const auto id = w.ids().at("Inbox/Rel/01.mp3");
  w.sql("CREATE TRIGGER refuse BEFORE UPDATE OF state ON tracks WHEN NEW.state = 'ok' AND OLD.state = "
        "'pending_delete' BEGIN SELECT RAISE(ABORT, 'the disk is full'); END;");
  w.serve();
  const auto pending = w.post_json("/api/tracks/delete", {{"ids", {id}}}, 202);
  const auto r = w.post("/api/tracks/undo-delete", json({{"undo_token", pending["undo_token"]}}).dump());
  EXPECT_EQ(r.status, 500u) << r.body;
  // The disposer runs a second after the window; a loaded machine may take longer.
  for (const auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until && w.value("SELECT state FROM tracks WHERE id = ?1", id).has_value();)
    std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(w.dir / "TO_DELETE/Inbox/Rel/01.mp3"));
  EXPECT_EQ(w.value("SELECT state FROM tracks WHERE id = ?1", id), std::nullopt);
}

TEST(CurationApi, ReleaseArtIsARegularFileOfAtMost20MiB) {
  CurationWorld w;
  w.tone("Png/01.mp3");
  w.tone("Linked/01.mp3");
  w.tone("Huge/01.mp3");
  w.tone("loose.mp3");
  const std::string png = "\x89PNG" + std::string(200, 'p');
  w.dir.write("Inbox/Png/cover.PNG", png);
  w.dir.write("secret.jpg", std::string(300, 's'));
  fs::create_symlink(w.dir / "secret.jpg", w.dir / "Inbox/Linked/cover.jpg");
  w.dir.write("Inbox/Huge/cover.jpg", std::string(20 * 1024 * 1024 + 1, 'x'));
  w.scan();
  const auto ids = w.ids();
  w.serve();
  json all = json::array();
  for (const auto& rel : {"Inbox/Png/01.mp3", "Inbox/Linked/01.mp3", "Inbox/Huge/01.mp3", "Inbox/loose.mp3"}) {
    all.push_back(ids.at(rel));
  }
  const auto kept = w.post_json("/api/inbox/keep", {{"ids", all}, {"batch", "20261019"}});
  EXPECT_EQ(kept["kept"].size(), 4u) << kept;
  EXPECT_EQ(files_under(w.dir / "data/art"), std::vector<std::string>{ids.at("Inbox/Png/01.mp3") + ".png"});
  EXPECT_EQ(read_file(w.dir / "data/art" / (ids.at("Inbox/Png/01.mp3") + ".png")), png);
}

// Keeps and undos killed at random moments: at the next start every track is either in the Inbox
// or in the library at its file, no file lies half-written under a real name, every original is
// intact, and the token undoes what was recorded.
TEST(CurationApi, KeepsAndUndosKilledHalfwayArePutRightAtTheNextStart) {
  for (const std::string mode : {"copy", "move"}) {
    SCOPED_TRACE(mode);
    CurationWorld w(mode);
    std::vector<fs::path> sources;
    const auto first = w.tone("Rel/00.mp3", 20.0);
    sources.push_back(first);
    for (int i = 1; i < 6; ++i) {
      sources.push_back(w.dir / "Inbox/Rel" / ("0" + std::to_string(i) + ".mp3"));
      fs::copy_file(first, sources.back());
    }
    const std::string original = read_file(first);
    w.scan();
    const auto ids = w.ids();
    json all = json::array();
    for (const auto& s : sources) all.push_back(ids.at(fs::relative(s, w.dir.path()).string()));
    std::mt19937 random(mode == "copy" ? 11 : 13);

    // Each track is in the Inbox at its own file or in the library at an intact copy with its transfer.
    const auto check = [&] {
      for (std::size_t i = 0; i < sources.size(); ++i) {
        const auto id = all[i].get<std::string>();
        const auto path = w.value("SELECT path FROM tracks WHERE id = ?1", id);
        ASSERT_TRUE(path) << i;
        EXPECT_TRUE(read_file(*path) == original) << *path;
        if (w.value("SELECT role FROM tracks WHERE id = ?1", id) == "library") {
          EXPECT_EQ(w.value("SELECT status FROM transfers WHERE track_id = ?1 AND status = 'done'", id), "done");
          if (mode == "move") {
            EXPECT_FALSE(fs::exists(sources[i]));
          }
        } else {
          EXPECT_EQ(*path, sources[i].string());
        }
        if (mode == "copy") {
          EXPECT_TRUE(read_file(sources[i]) == original);
        }
      }
      for (const auto& f : files_under(w.dir / "Library")) {
        EXPECT_TRUE(read_file(w.dir / "Library" / f) == original) << f;
      }
    };
    const auto tokens = [&] {
      auto c = morvel_core::db::open_reader((w.dir / "data/morvel.db").string());
      std::set<std::string> out;
      auto st = c.prepare("SELECT DISTINCT undo_token FROM transfers WHERE status IN ('done', 'started', 'undoing')");
      while (st.step()) out.insert(st.row().get<std::string>(0));
      return out;
    };
    // Sends the request, kills the server a random moment later and starts it again.
    const auto killed = [&](const std::string& target, const json& body) {
      w.serve();
      std::thread client([&] {
        try {
          w.post(target, body.dump());
        } catch (const std::exception&) {
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 120));
      w.kill9();
      client.join();
      w.serve();
    };

    for (int run = 0; run < 6; ++run) {
      SCOPED_TRACE(run);
      killed("/api/inbox/keep", json({{"ids", all}, {"batch", "20261019"}}));
      check();
      for (const auto& t : tokens()) {
        w.kill9();
        killed("/api/inbox/undo-keep", json({{"undo_token", t}}));
        check();
      }
      // Every keep that was recorded is undone by its token.
      for (const auto& t : tokens()) w.post_json("/api/inbox/undo-keep", {{"undo_token", t}});
      for (std::size_t i = 0; i < sources.size(); ++i) {
        EXPECT_EQ(w.value("SELECT role FROM tracks WHERE id = ?1", all[i].get<std::string>()), "inbox") << i;
        EXPECT_TRUE(read_file(sources[i]) == original) << i;
      }
      EXPECT_EQ(files_under(w.dir / "Library"), std::vector<std::string>{});
      w.kill9();
    }
  }
}

}  // namespace

namespace {

// The next "tracks.changed" event's document on an open event stream.
json next_change(morvel_test::Client& events) {
  static const std::string head = "data: {\"type\":\"tracks.changed\"";
  std::string seen;
  for (;;) {
    const auto at = seen.find(head);
    const auto end = at == std::string::npos ? std::string::npos : seen.find('\n', at);
    if (end != std::string::npos) return json::parse(seen.substr(at + 6, end - at - 6));
    const auto more = events.read_some();
    if (more.empty()) throw std::runtime_error("the event stream ended: " + seen);
    seen += more;
  }
}

std::map<std::string, json> counts_by_folder(const json& change) {
  std::map<std::string, json> out;
  for (const auto& f : change.at("folders")) out[f.at("name")] = f.at("counts");
  return out;
}

}  // namespace

// Each change says what it did, to which tracks, and where: the touched folders with their counts,
// the Inbox releases and the batches as they are now, so that an open client asks for nothing else.
TEST(CurationApi, EventsSayWhatAKeepAnUndoAndADiscardChanged) {
  CurationWorld w("copy", 60);
  w.tone("Rel/01.mp3");
  w.tone("Rel/02.mp3");
  w.scan();
  const auto ids = w.ids();
  const auto a = ids.at("Inbox/Rel/01.mp3");
  const auto b = ids.at("Inbox/Rel/02.mp3");
  w.serve();
  morvel_test::Client events(w.port);
  events.write_request({"GET", "/api/events", {}, std::nullopt});
  events.read_until("\r\n\r\n");
  const json release = json::array({{{"folder", "Inbox"}, {"key", "Rel"}}});

  const auto kept = w.post_json("/api/inbox/keep", {{"ids", {a}}});
  const std::string batch = kept["batch"];
  auto change = next_change(events);
  EXPECT_EQ(change["change"], "keep");
  EXPECT_EQ(change["ids"], json::array({a}));
  EXPECT_EQ(change["releases"], release);
  EXPECT_EQ(change["batches"], json::array({{{"name", batch}, {"folder", "Library"}, {"total", 1}, {"untagged", 1}}}));
  auto counts = counts_by_folder(change);
  ASSERT_EQ(counts.size(), 2u) << change;
  EXPECT_EQ(counts["Library"]["tracks"], 1);
  EXPECT_EQ(counts["Inbox"]["untriaged"], 1);

  EXPECT_EQ(w.post_json("/api/inbox/undo-keep", {{"undo_token", kept["undo_token"]}})["restored"], 1);
  change = next_change(events);
  EXPECT_EQ(change["change"], "undo_keep");
  EXPECT_EQ(change["ids"], json::array({a}));
  EXPECT_EQ(change["releases"], release);
  // The batch that lost its last track is told with nothing in it.
  EXPECT_EQ(change["batches"], json::array({{{"name", batch}, {"folder", "Library"}, {"total", 0}, {"untagged", 0}}}));
  counts = counts_by_folder(change);
  EXPECT_EQ(counts["Library"]["tracks"], 0);
  EXPECT_EQ(counts["Inbox"]["untriaged"], 2);

  w.post_json("/api/inbox/discard", {{"ids", {b}}});
  change = next_change(events);
  EXPECT_EQ(change["change"], "discard");
  EXPECT_EQ(change["ids"], json::array({b}));
  EXPECT_EQ(change["releases"], release);
  EXPECT_EQ(change["batches"], json::array());
  counts = counts_by_folder(change);
  ASSERT_EQ(counts.size(), 1u) << change;
  EXPECT_EQ(counts["Inbox"]["untriaged"], 1) << "the discarded track is out of the Inbox's count";

  ASSERT_EQ(w.post("/api/inbox/skip", json({{"folder", "Inbox"}, {"key", "Rel"}}).dump()).status, 204u);
  change = next_change(events);
  EXPECT_EQ(change["change"], "skip");
  EXPECT_FALSE(change.contains("ids")) << "a skip names its release, not its tracks";
  EXPECT_EQ(change["releases"], release);
}
