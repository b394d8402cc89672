// A tag write owed for a file that somebody else changed since the database last saw it, through
// the real `morvel serve`: changed while the server was down after a kill, and while it serves,
// between an edit and its write. Only a change to the tags the write owns (the Album, the
// Comment's labels) made after the edit keeps the file as it is; a touch, a change to other tags
// or an owned tag changed before the edit never costs the edit.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "morvel_core/db.hpp"
#include "morvel_core/tagwrite.hpp"
#include "support/album_tag.hpp"
#include "support/app_fixture.hpp"
#include "support/fixtures.hpp"
#include "support/serve_process.hpp"

namespace {

namespace fs = std::filesystem;
using morvel_test::album_of;
using nlohmann::json;
using namespace std::chrono_literals;

// Owed work on a busy machine: a minute at most.
template <typename F>
bool within_a_minute(F done) {
  return morvel_test::eventually(done, 60s, 50ms);
}

// Library tracks l0, l1, ... in Library/20260101 with the Album "Old Album", served.
struct ChangedFiles {
  explicit ChangedFiles(int files) {
    morvel_test::ConfigOptions o;
    o.edit = [](std::string& text) { text.replace(text.find("127.0.0.1:8686"), 14, "127.0.0.1:0"); };
    dir.write("config/config.toml", morvel_test::config_text(dir, o));
    dir.write("config/taxonomy.toml", morvel_test::k_edits_taxonomy);
    for (int i = 0; i < files; ++i) library.push_back(make("l" + std::to_string(i) + ".mp3", "Old Album"));
    server.emplace(dir);
    server->wait_first_scans();
  }
  // An mp3 in the batch folder, settled.
  fs::path make(const std::string& name, const std::string& album, double seconds = 0.3) const {
    morvel_test::AudioSpec spec;
    spec.format = "mp3";
    spec.name = "20260101/" + name;
    spec.seconds = seconds;
    spec.metadata = {{"album", album}, {"title", album}};
    const auto path = morvel_test::make_audio(dir / "Library", spec);
    fs::last_write_time(path, fs::last_write_time(path) - 1h);
    return path;
  }
  morvel_core::db::Connection db() const {
    return morvel_core::db::Connection::open_file((dir / "data" / "morvel.db").string());
  }
  std::string text(const std::string& sql, const std::string& param = "") const {
    auto c = db();
    auto st = c.prepare(sql);
    if (!param.empty()) st.bind(1, param);
    return st.step() ? st.row().get<std::optional<std::string>>(0).value_or("<null>") : "<no row>";
  }
  std::string id_of(const fs::path& file) const { return text("SELECT id FROM tracks WHERE path = ?1", file.string()); }
  void patch(const std::vector<std::string>& ids) const {
    const auto r = server->send("POST", "/api/tracks/bulk",
                                json{{"ids", ids}, {"patch", {{"genre_code", "XAB"}, {"energy", 2}}}});
    ASSERT_EQ(r.status, 200u) << r.body;
  }
  bool nothing_owed() const { return text("SELECT CAST(count(*) AS TEXT) FROM owed_tag_writes") == "0"; }
  // The tracks whose writes are still owed, by file name, in order.
  std::string owed_files() const {
    return text("SELECT group_concat(name, ' ') FROM (SELECT substr(t.path, length(t.path) - 5) AS name "
                "FROM owed_tag_writes o JOIN tracks t ON t.id = o.track_id ORDER BY name)");
  }
  // The WARN line that refused the write of `file`, or "".
  // The first refusal of the file logged (with `reason` when given: a file changed just now is
  // refused as still being written first).
  std::string refusal_of(const fs::path& file, const std::string& reason = "") const {
    std::istringstream lines(server->log());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("tag write refused") != std::string::npos && line.find(file.string()) != std::string::npos &&
          line.find(reason) != std::string::npos) {
        return line;
      }
    }
    return "";
  }

  morvel_test::TempDir dir;
  std::vector<fs::path> library;
  std::optional<morvel_test::ServeProcess> server;
};

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Another program writes the file's Album tag.
void retag(const fs::path& file, const std::string& album) {
  morvel_core::tagwrite::write(file, {album, std::nullopt, std::nullopt}, true);
}

TEST(ServeChangedFiles, AnOwedWriteLeavesAFileChangedWhileTheServerWasDown) {
  ChangedFiles f(6);
  std::vector<std::string> ids;
  for (const auto& file : f.library) ids.push_back(f.id_of(file));
  f.patch(ids);
  std::this_thread::sleep_for(300ms);
  f.server->stop(SIGKILL);  // within the writer's gathering: every write is owed
  ASSERT_EQ(album_of(f.library[5]), "Old Album");

  const fs::path renamed_to = f.dir / "Library" / "20260101" / "renamed.mp3";
  const struct {
    std::string name;
    fs::path file;
    std::string reason;  // in the refusal's WARN line
    std::string album;   // the file at `file` (or renamed_to) keeps it
  } cases[] = {
      {"tags changed by another tagger", f.library[0], "changed since it was last read", "Their Album"},
      {"another recording", f.library[1], "changed since it was last read", "Another Recording"},
      {"read-only", f.library[2], "read-only file", "Old Album"},
      {"renamed", f.library[3], "the file is gone", "Old Album"},
      {"deleted", f.library[4], "the file is gone", ""},
  };
  retag(f.library[0], "Their Album");
  fs::remove(f.library[1]);
  f.make("l1.mp3", "Another Recording", 0.6);
  fs::permissions(f.library[2], fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const ino_t read_only_inode = inode_of(f.library[2]);
  fs::rename(f.library[3], renamed_to);
  fs::remove(f.library[4]);

  f.server.emplace(f.dir);
  // A file that is away or read-only keeps its write owed; the others are settled.
  ASSERT_TRUE(within_a_minute([&] { return f.owed_files() == "l2.mp3 l3.mp3 l4.mp3"; })) << f.owed_files() << "\n"
                                                                                          << f.server->log();
  // The untouched file gets its write: the check refuses only what changed.
  ASSERT_TRUE(within_a_minute([&] { return album_of(f.library[5]) == "90 XAB E2 Sunday Edits"; }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(within_a_minute([&] { return !f.refusal_of(c.file, c.reason).empty(); })) << f.refusal_of(c.file);
    EXPECT_EQ(f.text("SELECT CAST(tags_written_at AS TEXT) FROM tracks WHERE id = ?1", f.id_of(c.file)), "<null>");
  }
  EXPECT_EQ(album_of(f.library[0]), "Their Album");
  EXPECT_EQ(album_of(f.library[1]), "Another Recording");
  // The other recording was read again: its row describes it, not the track that was there.
  EXPECT_EQ(f.text("SELECT title FROM tracks WHERE path = ?1", f.library[1].string()), "Another Recording");
  EXPECT_EQ(f.text("SELECT CAST(duration_ms > 500 AS TEXT) FROM tracks WHERE path = ?1", f.library[1].string()), "1");
  EXPECT_EQ(album_of(f.library[2]), "Old Album");
  EXPECT_EQ(inode_of(f.library[2]), read_only_inode) << "never replaced by a rename";
  EXPECT_EQ(fs::status(f.library[2]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(album_of(renamed_to), "Old Album");
  EXPECT_EQ(f.text("SELECT state FROM tracks WHERE path = ?1", f.library[3].string()), "missing");
  EXPECT_FALSE(fs::exists(f.library[4]));
  // Each shows why its write waits.
  for (const auto& file : {f.library[2], f.library[3], f.library[4]}) {
    const auto detail = f.server->get_json("/api/tracks/" + f.id_of(file) + "/detail");
    EXPECT_FALSE(detail["tag_error"].is_null()) << detail.dump();
    EXPECT_EQ(detail["track"]["genre_code"], "XAB") << detail.dump();
  }

  // The file put back where it was (with the stamp the row knew), and the other one made
  // writable: each gets the edit owed to it. The deleted one's stays owed.
  fs::rename(renamed_to, f.library[3]);
  fs::permissions(f.library[2], fs::perms::owner_write, fs::perm_options::add);
  EXPECT_TRUE(within_a_minute([&] { return f.owed_files() == "l4.mp3"; })) << f.owed_files() << "\n" << f.server->log();
  EXPECT_EQ(album_of(f.library[2]), "90 XAB E2 Sunday Edits");
  EXPECT_EQ(album_of(f.library[3]), "90 XAB E2 Sunday Edits");
  EXPECT_EQ(f.text("SELECT state FROM tracks WHERE path = ?1", f.library[3].string()), "ok");
  const auto back = f.server->get_json("/api/tracks/" + f.id_of(f.library[3]) + "/detail");
  EXPECT_TRUE(back["tag_error"].is_null()) << back.dump();
}

// A kill in the middle of a write leaves its note open (the write was noted, its outcome never
// recorded), and the file holding either the tags from before the edit or, after the rename, the
// edit itself. At the next start the file is compared with both: the edit recorded as written,
// after which other programs' changes are read as ever; or, holding neither, another program
// changed it while the server was down, and its later change to an owned field wins.
TEST(ServeChangedFiles, AWriteCutOffByAKillIsSettledByWhatTheFileHoldsAtTheNextStart) {
  ChangedFiles f(2);
  const std::string edited = "90 XAB E2 Sunday Edits";
  const std::vector<std::string> ids{f.id_of(f.library[0]), f.id_of(f.library[1])};
  f.patch(ids);
  std::this_thread::sleep_for(300ms);
  f.server->stop(SIGKILL);  // within the writer's gathering: the writes are owed
  const struct {
    std::string name;
    std::function<void(const fs::path&)> while_down;
    std::string album;  // the file and the row hold it after the start
  } cases[] = {
      {"killed right after the rename",
       [&](const fs::path& p) { morvel_core::tagwrite::write(p, {edited, "Sunday Edits", std::nullopt}, true); },
       edited},
      {"killed during the copy, then another tagger changed the Album",
       [&](const fs::path& p) {
         std::ofstream(p.parent_path() / ("." + p.filename().string() + ".morvel-tmp")) << "a cut-off copy";
         retag(p, "Their Album");
       },
       "Their Album"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    f.db().prepare("INSERT INTO tag_writes (track_id, requested_at) VALUES (?1, strftime('%s', 'now'))")
        .bind_all(ids[i])
        .run();
    cases[i].while_down(f.library[i]);
  }

  f.server.emplace(f.dir);
  ASSERT_TRUE(within_a_minute([&] { return f.nothing_owed(); })) << f.server->log();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(album_of(f.library[i]), cases[i].album);
    EXPECT_EQ(f.text("SELECT CAST(count(*) AS TEXT) FROM tag_writes WHERE track_id = ?1 AND written_at IS NULL "
                     "AND error IS NULL",
                     ids[i]),
              "0")
        << "every note is closed";
    const auto detail = f.server->get_json("/api/tracks/" + ids[i] + "/detail");
    if (cases[i].album == edited) {
      EXPECT_EQ(detail["track"]["genre_code"], "XAB") << detail.dump();
      EXPECT_FALSE(detail["tags_written_at"].is_null()) << detail.dump();
    } else {
      EXPECT_TRUE(detail["track"]["genre_code"].is_null()) << detail.dump();
      EXPECT_FALSE(detail["tag_error"].is_null()) << detail.dump();
    }
  }

  // Another tagger changes the written file's energy and title: a scan reads it.
  f.make(f.library[0].filename().string(), "90 XAB E4 Sunday Edits");
  ASSERT_EQ(f.server->send("POST", "/api/library/rescan", json::object()).status / 100, 2u);
  EXPECT_TRUE(within_a_minute([&] { return f.text("SELECT title FROM tracks WHERE id = ?1", ids[0]) == "90 XAB E4 Sunday Edits"; }))
      << f.server->log();
  EXPECT_EQ(f.text("SELECT CAST(energy AS TEXT) FROM tracks WHERE id = ?1", ids[0]), "4");
}

TEST(ServeChangedFiles, AWriteWaitingWhileServingLeavesAFileChangedMeanwhile) {
  ChangedFiles f(3);
  std::vector<std::string> ids;
  for (const auto& file : f.library) ids.push_back(f.id_of(file));
  // Each track plays, so that its write waits (5 s at a time) while the file is changed, and the
  // folder watcher's scan may read the change first.
  for (const auto& id : ids) ASSERT_EQ(f.server->send("GET", "/api/tracks/" + id + "/stream").status, 200u);
  f.patch(ids);
  retag(f.library[0], "Their Album");
  fs::permissions(f.library[1], fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  ASSERT_TRUE(within_a_minute([&] { return f.owed_files() == "l1.mp3"; })) << f.owed_files() << "\n" << f.server->log();
  EXPECT_TRUE(within_a_minute([&] { return album_of(f.library[2]) == "90 XAB E2 Sunday Edits"; }));
  EXPECT_EQ(album_of(f.library[0]), "Their Album");
  EXPECT_NE(f.refusal_of(f.library[0]).find("changed since it was last read"), std::string::npos) << f.server->log();
  EXPECT_TRUE(within_a_minute([&] { return !f.refusal_of(f.library[1]).empty(); }));
  EXPECT_EQ(album_of(f.library[1]), "Old Album");
  EXPECT_NE(f.refusal_of(f.library[1]).find("read-only file"), std::string::npos) << f.server->log();
}

TEST(ServeChangedFiles, OnlyALaterChangeToTheTagsTheWriteOwnsCostsAnEdit) {
  ChangedFiles f(5);
  morvel_test::EventLog events(f.server->port());
  const std::string edited = "90 XAB E2 Sunday Edits";
  const auto now = fs::file_time_type::clock::now();
  const struct {
    std::string name;
    std::function<void(const fs::path&)> change;
    bool before_the_edit;
    std::string album;  // the file holds it in the end
    bool refused;
  } cases[] = {
      {"mtime only", [&](const fs::path& p) { fs::last_write_time(p, now); }, false, edited, false},
      {"another field",
       [&](const fs::path& p) {
         morvel_test::AudioSpec spec;
         spec.format = "mp3";
         spec.name = p.filename().string();
         spec.seconds = 0.3;
         spec.metadata = {{"album", "Old Album"}, {"title", "Their Title"}};
         morvel_test::make_audio(p.parent_path(), spec);
       },
       false, edited, false},
      {"comment only", [&](const fs::path& p) { morvel_core::tagwrite::write(p, {"Old Album", std::nullopt, "bought"}, true); },
       false, edited, false},
      {"owned field before the edit",
       [&](const fs::path& p) {
         retag(p, "Their Album");
         fs::last_write_time(p, now - 30min);
       },
       true, edited, false},
      {"owned field after the edit", [&](const fs::path& p) { retag(p, "Their Album"); }, false, "Their Album", true},
  };
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ids.push_back(f.id_of(f.library[i]));
    if (cases[i].before_the_edit) cases[i].change(f.library[i]);
  }
  std::this_thread::sleep_for(1100ms);  // the edit comes in a later second than the earlier change
  // Each track plays, so that its write waits (however slow the changes below are on a loaded
  // machine) while the file is changed and the folder watcher's scan may read the change first.
  for (const auto& id : ids) ASSERT_EQ(f.server->send("GET", "/api/tracks/" + id + "/stream").status, 200u);
  f.patch(ids);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (!cases[i].before_the_edit) cases[i].change(f.library[i]);
  }

  ASSERT_TRUE(within_a_minute([&] { return f.nothing_owed(); })) << f.server->log();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto& file = f.library[i];
    EXPECT_TRUE(within_a_minute([&] { return album_of(file) == c.album; })) << album_of(file) << "\n" << f.server->log();
    const auto detail = f.server->get_json("/api/tracks/" + ids[i] + "/detail");
    if (c.refused) {
      // The later change wins, and says so: the row holds what the file holds, and the track
      // shows its write as not made.
      EXPECT_NE(f.refusal_of(file).find("changed since it was last read"), std::string::npos) << f.server->log();
      EXPECT_TRUE(detail["track"]["genre_code"].is_null()) << detail.dump();
      EXPECT_FALSE(detail["tag_error"].is_null()) << detail.dump();
      EXPECT_TRUE(events.wait_for("tag.error"));
    } else {
      EXPECT_EQ(f.refusal_of(file), "");
      EXPECT_EQ(detail["track"]["genre_code"], "XAB") << detail.dump();
      EXPECT_EQ(detail["track"]["energy"], 2) << detail.dump();
      EXPECT_TRUE(detail["tag_error"].is_null()) << detail.dump();
    }
  }
  EXPECT_EQ(f.text("SELECT title FROM tracks WHERE id = ?1", ids[1]), "Their Title") << "the other field is read";
  // The comment's other text stays beside the written tags.
  EXPECT_EQ(morvel_core::tagwrite::read_written(f.library[2]).comment, "bought");
  // Once settled, a rescan finds every file as the writer or the last reading left it: the
  // database never goes back.
  ASSERT_EQ(f.server->send("POST", "/api/library/rescan", json::object()).status / 100, 2u);
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(f.text("SELECT CAST(count(*) AS TEXT) FROM tracks WHERE genre_code = 'XAB' AND energy = 2"), "4");
}

// The scans' tracks.changed events that name `id` (the bulk edit's own event names its tracks too).
// The events from the bulk edit's on: events go out in commit order, so the start's own scan,
// which a loaded machine may publish after the log is open, comes before it.
std::vector<nlohmann::json> since_the_edit(const morvel_test::EventLog& events) {
  auto all = events.events();
  const auto edit = std::find_if(all.begin(), all.end(), [](const auto& e) { return e.value("change", "") == "edit"; });
  return {edit, all.end()};
}

std::size_t changes_naming(const morvel_test::EventLog& events, const std::string& id) {
  std::size_t n = 0;
  for (const auto& e : since_the_edit(events)) {
    if (e.value("type", "") != "tracks.changed" || e.value("change", "") != "scan" || !e.contains("ids")) continue;
    for (const auto& named : e["ids"]) n += named == id ? 1 : 0;
  }
  return n;
}

std::string dump(const morvel_test::EventLog& events) {
  std::string out;
  for (const auto& e : events.events()) out += e.dump() + "\n";
  return out;
}

std::size_t scan_events(const morvel_test::EventLog& events) {
  std::size_t n = 0;
  for (const auto& e : since_the_edit(events)) {
    n += e.value("type", "") == "tracks.changed" && e.value("change", "") == "scan";
  }
  return n;
}

TEST(ServeChangedFiles, TheServersOwnTagWriteIsNoNewsAndAScanNamesTheRowsItChanged) {
  ChangedFiles f(3);
  morvel_test::EventLog events(f.server->port());
  const std::string written = f.id_of(f.library[0]), retitled = f.id_of(f.library[1]), gone = f.id_of(f.library[2]);
  f.patch({written, gone});
  fs::remove(f.library[2]);  // within the writer's gathering: the writer finds it gone
  ASSERT_TRUE(within_a_minute([&] { return album_of(f.library[0]) == "90 XAB E2 Sunday Edits"; }));
  // The write of the file that went waits for it.
  ASSERT_TRUE(within_a_minute([&] { return f.owed_files() == "l2.mp3"; })) << f.owed_files();
  EXPECT_TRUE(within_a_minute([&] { return changes_naming(events, gone) > 0; })) << "the missing track is told";
  EXPECT_EQ(f.text("SELECT state FROM tracks WHERE id = ?1", gone), "missing");

  // The watcher's scan of the written file, then a rescan: nothing new, nothing told.
  std::this_thread::sleep_for(6s);
  const auto before = scan_events(events);
  ASSERT_EQ(f.server->send("POST", "/api/library/rescan", json::object()).status / 100, 2u);
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(scan_events(events), before);
  EXPECT_EQ(changes_naming(events, written), 0u) << "the server's own write is no scan news\n" << dump(events);

  // Another program's change: the scan's event names the row, and only it.
  morvel_test::AudioSpec spec;
  spec.format = "mp3";
  spec.name = f.library[1].filename().string();
  spec.seconds = 0.3;
  spec.metadata = {{"album", "Old Album"}, {"title", "Their Title"}};
  const auto earlier = events.events().size();
  morvel_test::make_audio(f.library[1].parent_path(), spec);
  fs::last_write_time(f.library[1], fs::last_write_time(f.library[1]) - 1h);
  ASSERT_EQ(f.server->send("POST", "/api/library/rescan", json::object()).status / 100, 2u);
  ASSERT_TRUE(within_a_minute([&] { return changes_naming(events, retitled) > 0; })) << f.server->log();
  const auto all = events.events();
  for (std::size_t i = earlier; i < all.size(); ++i) {
    const auto& e = all[i];
    if (e.value("type", "") == "tracks.changed" && e.value("change", "") == "scan" && e.contains("ids")) {
      EXPECT_EQ(e["ids"], json::array({retitled})) << e.dump();
    }
  }
}

}  // namespace
