// Owed work across a stop of the real `morvel serve`: an edit's tag write, a keep's tags, a retag
// job and a delete's disposal, each cut off by SIGTERM and by SIGKILL and finished (or put back)
// by the next start on the same data.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <optional>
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

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

using morvel_test::album_of;

// Owed work may wait for a busy machine: a minute at most.
template <typename F>
bool eventually(F done) {
  return morvel_test::eventually(done, 60s, 50ms);
}

// A served library of `library` tracks in Library/20260101 and `inbox` tracks in Inbox/Release,
// with the delete window given, that can be stopped and started again on the same data.
struct OwedServe {
  OwedServe(int library_files, int inbox_files, int undo_seconds = 10) {
    morvel_test::ConfigOptions o;
    o.edit = [&](std::string& text) {
      text.replace(text.find("127.0.0.1:8686"), 14, "127.0.0.1:0");
      text.replace(text.find("undo_seconds = 10"), 17, "undo_seconds = " + std::to_string(undo_seconds));
    };
    dir.write("config/config.toml", morvel_test::config_text(dir, o));
    dir.write("config/taxonomy.toml", morvel_test::k_edits_taxonomy);
    const auto make = [&](const fs::path& folder, const std::string& name) {
      morvel_test::AudioSpec spec;
      spec.format = "mp3";
      spec.name = name;
      spec.seconds = 0.3;
      spec.metadata = {{"album", "Old Album"}};
      const auto path = morvel_test::make_audio(folder, spec);
      fs::last_write_time(path, fs::last_write_time(path) - 1h);  // settled
      return path;
    };
    for (int i = 0; i < library_files; ++i) library.push_back(make(dir / "Library", "20260101/l" + std::to_string(i) + ".mp3"));
    for (int i = 0; i < inbox_files; ++i) inbox.push_back(make(dir / "Inbox", "Release/i" + std::to_string(i) + ".mp3"));
    start();
    server->wait_first_scans();
  }
  void start() { server.emplace(dir); }
  // Runs SQL on the database (while the server is down).
  void exec(const std::string& sql) const { db().exec(sql); }
  std::string text(const std::string& sql) const {
    auto c = db();
    auto st = c.prepare(sql);
    return st.step() ? st.row().get<std::string>(0) : "";
  }
  // Deletes the tracks and returns the undo token.
  std::string delete_tracks(const std::vector<std::string>& ids) const {
    const auto r = server->send("POST", "/api/tracks/delete", json{{"ids", ids}});
    EXPECT_EQ(r.status, 202u) << r.body;
    return json::parse(r.body)["undo_token"].get<std::string>();
  }
  nlohmann::json undo_delete(const std::string& token, unsigned status) const {
    const auto r = server->send("POST", "/api/tracks/undo-delete", json{{"undo_token", token}});
    EXPECT_EQ(r.status, status) << r.body;
    return json::parse(r.body);
  }
  void restart(int signal) {
    server->stop(signal);
    start();
  }
  morvel_core::db::Connection db() const {
    return morvel_core::db::Connection::open_file((dir / "data" / "morvel.db").string());
  }
  std::int64_t count(const std::string& sql) const {
    auto c = db();
    auto st = c.prepare(sql);
    return st.step() ? st.row().get<std::int64_t>(0) : -1;
  }
  std::string id_of(const fs::path& file) const {
    auto c = db();
    auto st = c.prepare("SELECT id FROM tracks WHERE path = ?1");
    st.bind(1, file.string());
    return st.step() ? st.row().get<std::string>(0) : "";
  }
  std::vector<std::string> ids_of(const std::vector<fs::path>& files) const {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(id_of(f));
    return out;
  }
  // Patches the tracks and checks the answer.
  void patch(const std::vector<std::string>& ids, const json& patch) const {
    const auto r = server->send("POST", "/api/tracks/bulk", json{{"ids", ids}, {"patch", patch}});
    ASSERT_EQ(r.status, 200u) << r.body;
  }

  // Gives every library track genre XAB (written), then renames XAB to XCD: the retag job's id.
  std::string retag_all() const {
    patch(ids_of(library), {{"genre_code", "XAB"}, {"energy", 3}});
    for (const auto& p : library) expect_written(p, "90 XAB E3 Sunday Edits");
    const auto r = server->send("PATCH", "/api/taxonomy/genres/XAB", json{{"code", "XCD"}});
    EXPECT_EQ(r.status, 200u) << r.body;
    return json::parse(r.body)["job"]["id"].get<std::string>();
  }

  // The job's answer once it has ended (or its last one, with a test failure, after a minute).
  json ended_job(const std::string& job) const {
    json state;
    EXPECT_TRUE(eventually([&] {
      const auto reply = server->send("GET", "/api/jobs/" + job);
      if (reply.status != 200) return false;
      state = json::parse(reply.body);
      return state["status"] != "running";
    })) << state.dump() << "\n" << server->log();
    return state;
  }

  // The file gets the Album, and nothing stays owed.
  void expect_written(const fs::path& file, const std::string& album) const {
    ASSERT_TRUE(eventually([&] { return album_of(file) == album; })) << album_of(file) << "\n" << server->log();
    EXPECT_TRUE(eventually([&] { return count("SELECT count(*) FROM owed_tag_writes") == 0; }));
  }

  morvel_test::TempDir dir;
  std::vector<fs::path> library, inbox;
  std::optional<morvel_test::ServeProcess> server;
};

const int k_signals[] = {SIGTERM, SIGKILL};

std::string signal_name(int signal) { return signal == SIGKILL ? "SIGKILL" : "SIGTERM"; }

TEST(ServeOwedWork, AnEditsTagWriteLandsAfterAStopWithinTheWritersGathering) {
  for (const int signal : k_signals) {
    SCOPED_TRACE(signal_name(signal));
    OwedServe f(2, 0);
    const auto id = f.id_of(f.library[0]);
    f.patch({id}, {{"genre_code", "XAB"}, {"energy", 2}});
    f.restart(signal);  // well within the writer's 1.5 s
    f.expect_written(f.library[0], "90 XAB E2 Sunday Edits");
    EXPECT_EQ(f.count("SELECT count(*) FROM tracks WHERE tags_written_at IS NOT NULL"), 1);
    EXPECT_EQ(album_of(f.library[1]), "Old Album");
  }
}

TEST(ServeOwedWork, AnEditPutOffWhileItsTrackPlaysLandsAfterAStop) {
  for (const int signal : k_signals) {
    SCOPED_TRACE(signal_name(signal));
    OwedServe f(1, 0);
    const auto id = f.id_of(f.library[0]);
    ASSERT_EQ(f.server->send("GET", "/api/tracks/" + id + "/stream").status, 200u);
    f.patch({id}, {{"genre_code", "XAB"}, {"energy", 3}});
    // Past the writer's gathering: the write is put off while the track plays, so nothing lands.
    std::this_thread::sleep_for(3s);
    ASSERT_EQ(album_of(f.library[0]), "Old Album");
    ASSERT_EQ(f.count("SELECT count(*) FROM owed_tag_writes"), 1);
    f.restart(signal);
    f.expect_written(f.library[0], "90 XAB E3 Sunday Edits");
  }
}

TEST(ServeOwedWork, AKeepsTagsLandAfterAStopWithinItsTimerAndAnUndoDropsThem) {
  for (const int signal : k_signals) {
    SCOPED_TRACE(signal_name(signal));
    OwedServe f(0, 2);
    const auto ids = f.ids_of(f.inbox);
    f.patch(ids, {{"genre_code", "XAB"}, {"energy", 4}});
    const auto keep = [&](const std::string& id) {
      const auto r = f.server->send("POST", "/api/inbox/keep", json{{"ids", {id}}, {"batch", "20260301"}});
      EXPECT_EQ(r.status, 200u) << r.body;
      return json::parse(r.body)["undo_token"].get<std::string>();
    };
    keep(ids[0]);
    const auto undone = keep(ids[1]);
    EXPECT_EQ(f.count("SELECT count(*) FROM owed_tag_writes WHERE undo_token IS NOT NULL"), 2);
    f.restart(signal);  // within the keep's 10 s tag timer
    // The undo of a keep takes its owed tags away with it, across the stop too.
    const auto r = f.server->send("POST", "/api/inbox/undo-keep", json{{"undo_token", undone}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(json::parse(r.body)["restored"], 1) << r.body;
    EXPECT_EQ(f.count("SELECT count(*) FROM owed_tag_writes WHERE track_id = '" + ids[1] + "'"), 0);

    fs::path kept;
    {
      auto c = f.db();
      auto st = c.prepare("SELECT path FROM tracks WHERE id = ?1 AND role = 'library'");
      st.bind(1, ids[0]);
      ASSERT_TRUE(st.step());
      kept = st.row().get<std::string>(0);
    }
    f.expect_written(kept, "90 XAB E4 Sunday Edits");
    EXPECT_EQ(album_of(f.inbox[1]), "Old Album");
  }
}

TEST(ServeOwedWork, ARetagJobCutOffByAStopIsFinishedUnderItsIdAfterTheRestart) {
  for (const int signal : k_signals) {
    SCOPED_TRACE(signal_name(signal));
    OwedServe f(12, 0);
    const auto job = f.retag_all();
    f.restart(signal);
    const auto left = f.count("SELECT count(*) FROM owed_tag_writes WHERE job_id = '" + job + "'");
    std::printf("%s: %lld of 12 writes were left to the next start\n", signal_name(signal).c_str(),
                static_cast<long long>(left));

    const json state = f.ended_job(job);
    EXPECT_EQ(state["status"], "done") << state.dump();
    EXPECT_EQ(state["done"], 12);
    EXPECT_EQ(state["total"], 12);
    for (const auto& p : f.library) EXPECT_EQ(album_of(p), "90 XCD E3 Sunday Edits") << p;
    EXPECT_EQ(f.count("SELECT count(*) FROM owed_tag_writes"), 0);
    EXPECT_EQ(f.count("SELECT count(*) FROM jobs WHERE status = 'running'"), 0);
  }
}

// A file another program touched just before the job (or the job's own write, renamed into place
// as a stop came) is still settling when the job reaches it: the job waits for it, writes it and
// ends "done", where counting it failed would report a write that lands seconds later.
TEST(ServeOwedWork, ARetagJobWaitsForAFileStillBeingWrittenAndEndsDone) {
  OwedServe f(3, 0);
  f.patch(f.ids_of(f.library), {{"genre_code", "XAB"}, {"energy", 3}});
  for (const auto& p : f.library) f.expect_written(p, "90 XAB E3 Sunday Edits");
  // Touched now, and apart from the writer's own stamp by more than any file system's tick.
  const auto touched = std::max(fs::file_time_type::clock::now(), fs::last_write_time(f.library[1]) + 2s);
  fs::last_write_time(f.library[1], touched);
  const auto r = f.server->send("PATCH", "/api/taxonomy/genres/XAB", json{{"code", "XCD"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  const json state = f.ended_job(json::parse(r.body)["job"]["id"].get<std::string>());
  EXPECT_EQ(state["status"], "done") << state.dump();
  EXPECT_EQ(state["failed"], 0) << state.dump();
  EXPECT_EQ(state["done"], 3);
  for (const auto& p : f.library) EXPECT_EQ(album_of(p), "90 XCD E3 Sunday Edits") << p;
  EXPECT_EQ(f.count("SELECT count(*) FROM owed_tag_writes"), 0);
}

TEST(ServeOwedWork, ADeleteCutOffByAStopIsFinishedAfterItsWindowAndPutBackWithinIt) {
  struct Case {
    int signal;
    bool after_window;
  };
  const int n = 30;
  for (const Case c : {Case{SIGTERM, true}, Case{SIGKILL, true}, Case{SIGTERM, false}, Case{SIGKILL, false}}) {
    SCOPED_TRACE(signal_name(c.signal) + (c.after_window ? " after the window" : " within the window"));
    OwedServe f(n, 0, c.after_window ? 1 : 60);
    const auto ids = f.ids_of(f.library);
    const auto r = f.server->send("POST", "/api/tracks/delete", json{{"ids", ids}});
    ASSERT_EQ(r.status, 202u) << r.body;
    const std::string token = json::parse(r.body)["undo_token"];
    const fs::path to_delete = f.dir / "TO_DELETE" / "Library" / "20260101";
    const auto disposed = [&] {
      std::size_t k = 0;
      std::error_code ec;
      for (auto it = fs::directory_iterator(to_delete, ec); !ec && it != fs::directory_iterator(); ++it) ++k;
      return k;
    };
    if (c.after_window) {
      ASSERT_TRUE(eventually([&] { return disposed() > 0; }));
    }
    f.restart(c.signal);

    if (c.after_window) {
      ASSERT_TRUE(eventually([&] { return disposed() == static_cast<std::size_t>(n); }))
          << disposed() << "\n" << f.server->log();
      EXPECT_TRUE(eventually([&] { return f.count("SELECT count(*) FROM tracks") == 0; }));
      for (const auto& p : f.library) EXPECT_FALSE(fs::exists(p)) << p;
      const auto undo = f.server->send("POST", "/api/tracks/undo-delete", json{{"undo_token", token}});
      EXPECT_EQ(undo.status, 410u) << undo.body;
      EXPECT_TRUE(eventually([&] { return f.count("SELECT count(*) FROM pending_deletes") == 0; }));
    } else {
      EXPECT_EQ(disposed(), 0u);
      EXPECT_EQ(f.count("SELECT count(*) FROM tracks WHERE state = 'ok'"), n);
      for (const auto& p : f.library) EXPECT_TRUE(fs::exists(p)) << p;
      // The old token says what happened: the tracks were put back.
      const auto undo = f.server->send("POST", "/api/tracks/undo-delete", json{{"undo_token", token}});
      ASSERT_EQ(undo.status, 200u) << undo.body;
      EXPECT_EQ(json::parse(undo.body), (json{{"restored", n}, {"failed", json::array()}}));
      EXPECT_EQ(f.server->send("POST", "/api/tracks/undo-delete", json{{"undo_token", token}}).body, undo.body);
    }
  }
}

// Rows damaged by hand while the server is down: each is set aside (out of its table, into
// set_aside, told once in the log), its tracks are put back where they were, and everything else
// owed is taken up.
TEST(ServeOwedWork, EachOwedRowThatCantBeReadIsSetAsideAndTheRestIsTakenUp) {
  OwedServe f(6, 0, 60);
  const auto ids = f.ids_of(f.library);
  const auto disposing = f.delete_tracks({ids[0]});
  const auto waiting = f.delete_tracks({ids[1]});
  // Played tracks: their writes are put off, so all four are still owed at the stop.
  for (int i = 2; i < 6; ++i) ASSERT_EQ(f.server->send("GET", "/api/tracks/" + ids[i] + "/stream").status, 200u);
  f.patch({ids[2], ids[3], ids[4], ids[5]}, {{"genre_code", "XAB"}, {"energy", 2}});
  f.server->stop(SIGKILL);
  ASSERT_EQ(f.count("SELECT count(*) FROM owed_tag_writes"), 4);

  struct Damage {
    std::string table, key, sql, problem;
  };
  const std::vector<Damage> damages = {
      {"pending_deletes", disposing,
       "UPDATE pending_deletes SET status = 'disposing', tracks = substr(tracks, 1, 20) WHERE undo_token = '" +
           disposing + "'",
       "tracks: not JSON"},
      {"pending_deletes", waiting,
       "UPDATE pending_deletes SET tracks = '[[\"x\"]]' WHERE undo_token = '" + waiting + "'",
       "tracks: an entry is not an [id, path] pair"},
      {"owed_tag_writes", ids[2], "UPDATE owed_tag_writes SET drop_labels = '[\"old\"' WHERE track_id = '" + ids[2] + "'",
       "drop_labels: not JSON"},
      {"owed_tag_writes", ids[3], "UPDATE owed_tag_writes SET due_at = 'soon' WHERE track_id = '" + ids[3] + "'",
       "(due_at): not an integer"},
      {"owed_tag_writes", ids[5], "UPDATE owed_tag_writes SET version = 'v2' WHERE track_id = '" + ids[5] + "'",
       "(version): not an integer"},
      {"jobs", "job-x",
       "INSERT INTO jobs (id, kind, status, detail_json, created_at) VALUES ('job-x', 'retag', 'running', "
       "'{\"total\": 2, \"fail', 1); UPDATE owed_tag_writes SET job_id = 'job-x' WHERE track_id = '" + ids[4] + "'",
       "detail_json: not JSON"},
  };
  for (const auto& d : damages) f.exec(d.sql);
  // The track whose drop list was cut carries the label taken out of the taxonomy in its file.
  morvel_core::tagwrite::write(f.library[2], {"Old Album", std::nullopt, "bought #old"}, true);
  // A write a kill cut off before its outcome, of a track owed nothing more.
  f.exec("INSERT INTO tag_writes (track_id, requested_at) VALUES ('" + ids[1] + "', 1)");
  f.start();

  const auto log = f.server->log();
  EXPECT_EQ(f.server->count_in_log("set aside an owed row that can't be read"), damages.size()) << log;
  for (const auto& d : damages) {
    SCOPED_TRACE(d.table + " " + d.key);
    EXPECT_NE(log.find("key=" + d.key), std::string::npos) << log;
    EXPECT_EQ(f.count("SELECT count(*) FROM set_aside WHERE source = '" + d.table + "' AND row_key = '" + d.key + "'"), 1);
    EXPECT_NE(f.text("SELECT problem FROM set_aside WHERE row_key = '" + d.key + "'").find(d.problem), std::string::npos);
  }
  // Kept as it was: the cut text is in the set-aside row.
  EXPECT_NE(f.text("SELECT original FROM set_aside WHERE row_key = '" + ids[2] + "'").find("drop_labels = '[\"old\"'"),
            std::string::npos);

  // The deleted tracks are back, files untouched; their tokens say what happened, in words.
  EXPECT_EQ(f.count("SELECT count(*) FROM tracks WHERE state = 'ok'"), 6);
  EXPECT_TRUE(fs::exists(f.library[0]) && fs::exists(f.library[1]));
  for (const auto& token : {disposing, waiting}) {
    const auto answer = f.undo_delete(token, 409);
    EXPECT_EQ(answer["error"]["code"], "record_unreadable") << answer.dump();
  }
  // Every write lands: one whose row can't be read is owed again from its track's row (it costs
  // the evidence, never the edit).
  for (int i = 2; i < 6; ++i) f.expect_written(f.library[i], "90 XAB E2 Sunday Edits");
  // The label the cut list still names whole goes from the file; the Comment's other text stays.
  EXPECT_EQ(morvel_core::tagwrite::read_written(f.library[2]).comment, "bought");

  EXPECT_EQ(f.count("SELECT count(*) FROM tag_writes WHERE written_at IS NULL AND error IS NULL"), 0)
      << "every cut-off write is closed, to be pruned like the others";

  // Told once: the next start finds nothing to set aside.
  f.restart(SIGTERM);
  EXPECT_EQ(f.server->count_in_log("set aside"), 0u) << f.server->log();
  EXPECT_EQ(f.count("SELECT count(*) FROM set_aside"), static_cast<std::int64_t>(damages.size()));
}

// A keep's tag deadline stored a day ahead (the clock was set back while the server was down) is
// due at once, not a day later.
TEST(ServeOwedWork, AKeepsTagDeadlineFurtherAwayThanItsDelayIsDueNow) {
  OwedServe f(0, 1);
  const auto id = f.id_of(f.inbox[0]);
  f.patch({id}, {{"genre_code", "XAB"}, {"energy", 4}});
  const auto r = f.server->send("POST", "/api/inbox/keep", json{{"ids", {id}}, {"batch", "20260301"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  f.server->stop(SIGKILL);
  f.exec("UPDATE owed_tag_writes SET due_at = due_at + 86400");
  f.start();
  const fs::path kept = f.text("SELECT path FROM tracks WHERE id = '" + id + "'");
  f.expect_written(kept, "90 XAB E4 Sunday Edits");
}

// A keep of an Inbox file touched after its scan (a download tool finishing late): the row takes
// the stamp of the copy in the Library, and the keep's tags land on it.
TEST(ServeOwedWork, AKeepRecordsTheStampOfItsCopyAndItsTagsLand) {
  OwedServe f(0, 1);
  const auto id = f.id_of(f.inbox[0]);
  f.patch({id}, {{"genre_code", "XAB"}, {"energy", 4}});
  fs::last_write_time(f.inbox[0], fs::last_write_time(f.inbox[0]) + 20min);
  const auto r = f.server->send("POST", "/api/inbox/keep", json{{"ids", {id}}, {"batch", "20260301"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  const fs::path kept = f.text("SELECT path FROM tracks WHERE id = '" + id + "'");
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(f.count("SELECT size FROM tracks WHERE id = '" + id + "'"), static_cast<std::int64_t>(st.st_size));
  EXPECT_EQ(f.count("SELECT mtime FROM tracks WHERE id = '" + id + "'"), static_cast<std::int64_t>(st.st_mtime));
  f.expect_written(kept, "90 XAB E4 Sunday Edits");
  EXPECT_EQ(f.server->count_in_log("tag write refused"), 0u) << f.server->log();
}

// A disposal taken up at start whose destination is blocked puts its files back, and its token
// says so, across later starts, for as long as a finished job answers.
TEST(ServeOwedWork, AResumedDisposalThatFailsPutsBackAndItsTokenSaysSo) {
  const int n = 3;
  OwedServe f(n, 0, 60);
  const auto token = f.delete_tracks(f.ids_of(f.library));
  f.server->stop(SIGKILL);
  f.exec("UPDATE pending_deletes SET status = 'disposing'");  // the stop came after the disposal began
  f.dir.write("TO_DELETE", "a file where the delete folder goes");
  f.start();
  ASSERT_TRUE(eventually([&] { return f.count("SELECT count(*) FROM tracks WHERE state = 'ok'") == n; }))
      << f.server->log();
  ASSERT_TRUE(eventually([&] { return f.count("SELECT count(*) FROM pending_deletes WHERE status = 'put_back'") == 1; }));
  for (const auto& p : f.library) EXPECT_TRUE(fs::exists(p)) << p;
  const json restored{{"restored", n}, {"failed", json::array()}};
  EXPECT_EQ(f.undo_delete(token, 200), restored);
  EXPECT_EQ(f.undo_delete(token, 200), restored);
  for (int start = 0; start < 2; ++start) {
    f.restart(SIGTERM);
    EXPECT_EQ(f.undo_delete(token, 200), restored) << "after restart " << start + 1;
    EXPECT_EQ(f.count("SELECT count(*) FROM tracks WHERE state = 'ok'"), n);
  }
  // An hour after it was put back, it is forgotten like a finished job.
  f.server->stop(SIGTERM);
  f.exec("UPDATE pending_deletes SET due_at = due_at - 3700");
  f.start();
  f.undo_delete(token, 410);
  EXPECT_EQ(f.count("SELECT count(*) FROM pending_deletes"), 0);
}

// A finished job answers for its hour across a restart; one that finished longer ago is gone, and
// so is its row.
TEST(ServeOwedWork, AFinishedJobAnswersForItsHourAcrossARestart) {
  OwedServe f(3, 0);
  const auto job = f.retag_all();
  const json before = f.ended_job(job);
  ASSERT_EQ(before["status"], "done") << before.dump();
  ASSERT_TRUE(eventually([&] { return f.count("SELECT count(*) FROM jobs WHERE status = 'done'") == 1; }));
  f.server->stop(SIGTERM);
  f.exec(
      "INSERT INTO jobs (id, kind, status, detail_json, created_at, finished_at) VALUES "
      "('old-job', 'retag', 'done', '{\"total\": 1, \"failed\": 0}', unixepoch() - 7300, unixepoch() - 7200)");
  f.start();
  const auto after = f.server->send("GET", "/api/jobs/" + job);
  ASSERT_EQ(after.status, 200u) << after.body;
  EXPECT_EQ(json::parse(after.body), before);
  EXPECT_EQ(f.server->send("GET", "/api/jobs/old-job").status, 404u);
  EXPECT_TRUE(eventually([&] { return f.count("SELECT count(*) FROM jobs WHERE id = 'old-job'") == 0; }));
}

}  // namespace
