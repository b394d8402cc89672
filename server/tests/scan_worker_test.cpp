// The scan worker in the real `morvel serve`: the start-up pass, a burst of changes scanned once,
// and a file that was still being written read once it has settled; the rows a scan changed as it
// names them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "scan_worker/changed_rows.hpp"
#include "support/app_fixture.hpp"
#include "support/fixtures.hpp"
#include "support/serve_process.hpp"
#include "support/track_rows.hpp"

namespace {

using namespace std::chrono_literals;

struct ScanServe {
  explicit ScanServe(const std::function<void(const morvel_test::TempDir&)>& before_start = {}) {
    morvel_test::ConfigOptions o;
    o.edit = [](std::string& text) {
      text.replace(text.find("127.0.0.1:8686"), 14, "127.0.0.1:0");
      text.replace(text.find("settle_seconds = 10"), 19, "settle_seconds = 8");
    };
    dir.write("config/config.toml", morvel_test::config_text(dir, o));
    if (before_start) before_start(dir);
    server.emplace(dir);
    events.emplace(server->port());
  }
  // INFO "scanned" and DEBUG "scanned, nothing read" lines of one folder.
  std::size_t scans_of(const std::string& folder) const {
    const std::string log = server->log();
    const std::regex line("scan_worker: scanned[^\\n]*folder=" + folder + "\\b");
    return static_cast<std::size_t>(std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator()));
  }

  morvel_test::TempDir dir;
  std::optional<morvel_test::ServeProcess> server;
  std::optional<morvel_test::EventLog> events;
};

TEST(ScanWorker, StartUpPassBurstsAndSettlingFiles) {
  const auto started = std::chrono::steady_clock::now();
  auto f = std::make_unique<ScanServe>([](const morvel_test::TempDir& dir) {
    morvel_test::AudioSpec spec;
    spec.format = "mp3";
    spec.name = "Release/a.mp3";
    const auto path = morvel_test::make_audio(dir / "Inbox", spec);
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - 1h);  // settled
  });
  ASSERT_TRUE(morvel_test::eventually([&] { return f->scans_of("Inbox") >= 1 && f->scans_of("Library") >= 1; }))
      << f->server->log();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms) << "the first pass waits for the names to stop coming";
  ASSERT_TRUE(f->events->wait_for("tracks.changed", 5s)) << "the Inbox file read is news";
  std::this_thread::sleep_for(300ms);  // time for a second event, which must not come
  EXPECT_EQ(std::ranges::count(f->events->types(), "tracks.changed"), 1) << "the empty Library is not";

  // A burst of files: one scan of the folder after it, each file read once settled.
  const std::size_t library_scans = f->scans_of("Library");
  f->events->clear();
  std::vector<std::filesystem::path> made;
  for (int i = 0; i < 5; ++i) {
    morvel_test::AudioSpec spec;
    spec.format = "mp3";
    spec.name = "t" + std::to_string(i) + ".mp3";
    made.push_back(morvel_test::make_audio(f->dir / "staging", spec));
  }
  std::filesystem::create_directories(f->dir / "Library" / "20260101");
  for (const auto& p : made) {
    const auto to = f->dir / "Library" / "20260101" / p.filename();
    std::filesystem::rename(p, to);
    std::filesystem::last_write_time(to, std::filesystem::file_time_type::clock::now());
  }
  ASSERT_TRUE(morvel_test::eventually([&] { return f->scans_of("Library") > library_scans; })) << f->server->log();
  std::this_thread::sleep_for(500ms);  // time for another pass, which must not come
  EXPECT_EQ(f->scans_of("Library"), library_scans + 1) << f->server->log();
  ASSERT_TRUE(f->events->wait_for("tracks.changed", 5s)) << "settling files are news";
  EXPECT_EQ(f->server->count_in_log("nothing read folder=Library seen=5 settling=5"), 1u) << f->server->log();
  // Too young at that scan (settle_seconds 8, room for a slow first scan on a loaded machine): read
  // by the scan queued for settle_seconds + 1 s later.
  ASSERT_TRUE(morvel_test::eventually([&] { return f->server->count_in_log("seen=5 probed=5 settling=0") >= 1; }, 20s))
      << f->server->log();
}

TEST(ScanWorker, AnUnchangedStartUpScanAnnouncesNothing) {
  auto f = std::make_unique<ScanServe>([](const morvel_test::TempDir& dir) {
    morvel_test::AudioSpec spec;
    spec.format = "mp3";
    spec.name = "20260101/a.mp3";
    const auto path = morvel_test::make_audio(dir / "Library", spec);
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - 1h);
  });
  ASSERT_TRUE(f->events->wait_for("tracks.changed", 10s)) << f->server->log();
  // The same folders found again by the next start: scanned, and nobody is told.
  f->events.reset();
  f->server.reset();
  f->server.emplace(f->dir);
  f->events.emplace(f->server->port());
  ASSERT_TRUE(morvel_test::eventually([&] { return f->scans_of("Inbox") >= 1 && f->scans_of("Library") >= 1; }))
      << f->server->log();
  std::this_thread::sleep_for(300ms);  // time for an event, which must not come
  EXPECT_EQ(std::ranges::count(f->events->types(), "tracks.changed"), 0) << f->server->log();
}

TEST(ScanWorkerRows, OwedWritesOfTracksWhoseFileIsHere) {
  auto c = morvel_test::memory_db();
  const struct {
    const char* id;
    const char* state;
    bool owed;
  } rows[] = {
      {"here-owed", "ok", true},       {"here", "ok", false},         {"away-owed", "missing", true},
      {"unreadable-owed", "unreadable", true}, {"elsewhere-owed", "ok", true},
  };
  for (const auto& r : rows) {
    morvel_test::insert(c, morvel_test::track(r.id, std::string("/l/") + r.id + ".mp3", "library", r.state));
    if (r.owed) {
      c.prepare("INSERT INTO owed_tag_writes (track_id, due_at) VALUES (?1, 1)").bind_all(std::string(r.id)).run();
    }
  }
  // Every path but the last row's, one twice, one without a row, one not UTF-8.
  const auto got = morvel::scan_worker::changed_rows(
      c, {"/l/here-owed.mp3", "/l/here.mp3", "/l/away-owed.mp3", "/l/unreadable-owed.mp3", "/l/here.mp3",
          "/l/none.mp3", "/l/bad\xff.mp3"});
  EXPECT_THAT(got.ids, ::testing::UnorderedElementsAre("here-owed", "here", "away-owed", "unreadable-owed"));
  EXPECT_THAT(got.owed, ::testing::UnorderedElementsAre("here-owed"));
  EXPECT_TRUE(morvel::scan_worker::changed_rows(c, {}).ids.empty());
}

}  // namespace
