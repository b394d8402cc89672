// Retag jobs with real files in the real `morvel serve`: a renamed genre reaches every library
// file's Album (read back with ffprobe) and never an Inbox file; a job cut off by SIGKILL leaves
// each file whole, with its old tags or its new ones.

#include <gtest/gtest.h>
#include <algorithm>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "morvel_core/db.hpp"
#include "support/album_tag.hpp"
#include "support/app_fixture.hpp"
#include "support/fixtures.hpp"
#include "support/serve_process.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

using morvel_test::album_of;

struct RetagServe {
  explicit RetagServe(int library_files, int inbox_files = 0) {
    morvel_test::ConfigOptions o;
    o.edit = [](std::string& text) { text.replace(text.find("127.0.0.1:8686"), 14, "127.0.0.1:0"); };
    dir.write("config/config.toml", morvel_test::config_text(dir, o));
    dir.write("config/taxonomy.toml", morvel_test::k_edits_taxonomy);
    const auto make = [&](const fs::path& folder, const std::string& name) {
      morvel_test::AudioSpec spec;
      spec.format = "mp3";
      spec.name = name;
      spec.seconds = 0.5;
      const auto path = morvel_test::make_audio(folder, spec);
      fs::last_write_time(path, fs::last_write_time(path) - 1h);  // settled
      return path;
    };
    for (int i = 0; i < library_files; ++i) library.push_back(make(dir / "Library", "20260101/l" + std::to_string(i) + ".mp3"));
    for (int i = 0; i < inbox_files; ++i) inbox.push_back(make(dir / "Inbox", "Release/i" + std::to_string(i) + ".mp3"));
    start();
  }
  void start() {
    server.emplace(dir);
    server->wait_first_scans();
  }
  std::vector<std::string> ids() {
    auto c = morvel_core::db::Connection::open_file((dir / "data" / "morvel.db").string());
    std::vector<std::string> out;
    auto st = c.prepare("SELECT id FROM tracks ORDER BY path");
    while (st.step()) out.push_back(st.row().get<std::string>(0));
    return out;
  }
  // Gives every track the genre XAB at energy 3 and waits until the tag writer has written the
  // library files.
  void tag_all() {
    const auto all = ids();
    ASSERT_EQ(all.size(), library.size() + inbox.size());
    morvel_test::EventLog events(server->port());
    const auto r = server->send("POST", "/api/tracks/bulk", json{{"ids", all}, {"patch", {{"genre_code", "XAB"}, {"energy", 3}}}});
    ASSERT_EQ(r.status, 200u) << r.body;
    // One "tracks.changed" for the edit, then the tag writer's ("tags") once the files are written.
    for (const auto& f : library) {
      ASSERT_TRUE(morvel_test::eventually([&] { return album_of(f) == "90 XAB E3 Sunday Edits"; }, 60s, 50ms))
          << f << "\n" << server->log();
    }
    ASSERT_TRUE(morvel_test::eventually([&] {
      for (const auto& e : events.events()) {
        if (e.value("type", "") == "tracks.changed" && e.value("change", "") == "tags") return true;
      }
      return false;
    }, 30s, 20ms));
  }

  morvel_test::TempDir dir;
  std::vector<fs::path> library, inbox;
  std::optional<morvel_test::ServeProcess> server;
};

json wait_for_job(const morvel_test::ServeProcess& server, const std::string& id) {
  json job;
  for (int i = 0; i < 1500; ++i) {
    job = server.get_json("/api/jobs/" + id);
    if (job["status"] != "running") break;
    std::this_thread::sleep_for(20ms);
  }
  return job;
}

TEST(TaxonomyRetag, ARenamedGenreReachesEveryLibraryFileAndNoInboxFile) {
  RetagServe f(3, 2);
  f.tag_all();
  std::vector<std::string> inbox_bytes;
  for (const auto& p : f.inbox) inbox_bytes.push_back(morvel_test::read_file(p));

  morvel_test::EventLog events(f.server->port());
  const auto r = f.server->send("PATCH", "/api/taxonomy/genres/XAB", json{{"code", "XCD"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  const json change = json::parse(r.body);
  EXPECT_EQ(change["affected"], 5);
  const json job = wait_for_job(*f.server, change["job"]["id"]);
  EXPECT_EQ(job["status"], "done") << job.dump();
  EXPECT_EQ(job["done"], 5);
  EXPECT_EQ(job["failed"], 0);
  for (const auto& p : f.library) EXPECT_EQ(album_of(p), "90 XCD E3 Sunday Edits") << p;
  for (std::size_t i = 0; i < f.inbox.size(); ++i) EXPECT_EQ(morvel_test::read_file(f.inbox[i]), inbox_bytes[i]);

  ASSERT_TRUE(events.wait_for("job.progress", 5s, 7));
  // The automatic Rekordbox export announces on its own time (its first export comes some seconds
  // after start, within a slow run of this case).
  std::vector<std::string> types;
  for (const auto& t : events.types()) {
    if (t != "track.updated" && t != "rekordbox.exported") types.push_back(t);
  }
  // Scans announce on their own time: the start-up scan's news may come first, and the rescan of
  // the rewritten Library files at any point once the job has begun.
  while (!types.empty() && types.front() == "tracks.changed") types.erase(types.begin());
  const auto job_began = std::find(types.begin(), types.end(), "job.progress");
  types.erase(std::remove(job_began, types.end(), "tracks.changed"), types.end());
  const std::vector<std::string> expected{"taxonomy.updated", "tracks.changed", "job.progress", "job.progress",
                                          "job.progress",     "job.progress",   "job.progress", "job.progress",
                                          "job.progress"};
  EXPECT_EQ(types, expected);
  auto last = events.events().back();
  for (const auto& e : events.events()) {
    if (e["type"] == "job.progress") last = e;
  }
  EXPECT_EQ(last["data"]["status"], "done");
}

TEST(TaxonomyRetag, SigkillDuringAJobLeavesEveryFileWhole) {
  RetagServe f(12);
  f.tag_all();
  const auto r = f.server->send("PATCH", "/api/taxonomy/genres/XAB", json{{"code", "XCD"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  std::this_thread::sleep_for(30ms);
  f.server->stop(SIGKILL);
  std::size_t written = 0;
  for (const auto& p : f.library) {
    const std::string album = album_of(p);
    EXPECT_TRUE(album == "90 XAB E3 Sunday Edits" || album == "90 XCD E3 Sunday Edits") << p << ": " << album;
    if (album.find("XCD") != std::string::npos) ++written;
  }
  // A write cut off leaves at most its hidden temporary copy (which scans ignore), never a file
  // in the place of a track.
  std::size_t visible = 0;
  for (const auto& e : fs::directory_iterator(f.dir / "Library" / "20260101")) {
    if (e.path().filename().string().front() != '.') ++visible;
  }
  EXPECT_EQ(visible, f.library.size());
  std::cout << written << " of " << f.library.size() << " files were written before the kill\n";
}

}  // namespace

namespace {

TEST(TaxonomyRetag, EditsScansAndRetagJobsTogetherLoseNothing) {
  RetagServe f(6);
  f.tag_all();
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::string> jobs;
  std::mutex jobs_mutex;
  std::atomic<int> failures{0};
  std::thread labels([&] {
    for (int i = 0; i < 8; ++i) {
      const auto r = f.server->send("POST", "/api/taxonomy/labels", json{{"tag", "s" + std::to_string(i)}, {"name", "S"}});
      if (r.status != 200) ++failures;
    }
  });
  std::thread renames([&] {
    for (int i = 0; i < 4; ++i) {
      const std::string from = i % 2 == 0 ? "XAB" : "XCD";
      const std::string to = i % 2 == 0 ? "XCD" : "XAB";
      const auto r = f.server->send("PATCH", "/api/taxonomy/genres/" + from, json{{"code", to}});
      if (r.status != 200) {
        ++failures;
        continue;
      }
      std::lock_guard lock(jobs_mutex);
      jobs.push_back(json::parse(r.body)["job"]["id"]);
    }
  });
  fs::create_directories(f.dir / "Library" / "20260102");
  std::thread scans([&] {
    for (int i = 0; i < 6; ++i) {
      fs::copy_file(f.library[0], f.dir / "Library" / "20260102" / ("copy" + std::to_string(i) + ".mp3"));
      std::this_thread::sleep_for(150ms);
    }
  });
  labels.join();
  renames.join();
  scans.join();
  EXPECT_EQ(failures.load(), 0);
  for (const auto& id : jobs) EXPECT_NE(wait_for_job(*f.server, id)["status"], "running") << id;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  const json view = f.server->get_json("/api/taxonomy");
  const std::string file = morvel_test::read_file(f.dir / "config" / "taxonomy.toml");
  for (int i = 0; i < 8; ++i) {
    const std::string tag = "s" + std::to_string(i);
    EXPECT_TRUE(std::any_of(view["labels"].begin(), view["labels"].end(), [&](const json& l) { return l["tag"] == tag; }))
        << tag;
    EXPECT_NE(file.find("tag = \"" + tag + "\""), std::string::npos) << tag;
  }
  for (const auto& p : f.library) EXPECT_EQ(album_of(p), "90 XAB E3 Sunday Edits") << p;
}

}  // namespace
