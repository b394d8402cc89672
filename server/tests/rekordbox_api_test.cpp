// The Rekordbox endpoints through the real router, and the automatic export task in-process:
// status, export on request, the reload confirmation, failed exports, concurrent exports while
// the library changes, and the debounce.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvel_core/rekordbox.hpp"
#include "rekordbox_api/rekordbox_api.hpp"
#include "support/app_fixture.hpp"
#include "support/track_rows.hpp"
#include "support/xmllint.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace rb = morvel_core::rekordbox;
using morvel::events::EventKind;

// The configuration with the collection file in the scratch folder and the given delay.
morvel_test::ConfigOptions options(bool auto_export = true, int delay = 15) {
  morvel_test::ConfigOptions o;
  o.edit = [=](std::string& text) {
    const std::string from = "xml_path = \"~/Music/tavernel/rekordbox.xml\"";
    text.replace(text.find(from), from.size(), "xml_path = \"~/out/rekordbox.xml\"");
    const std::string flag = "auto_export = true";
    text.replace(text.find(flag), flag.size(),
                 "debounce_seconds = " + std::to_string(delay) + "\nauto_export = " + (auto_export ? "true" : "false"));
  };
  return o;
}

struct RekordboxFixture : morvel_test::AppFixture {
  explicit RekordboxFixture(const morvel_test::ConfigOptions& o = options())
      : AppFixture(o), conn(morvel_core::db::Connection::open_file((dir / "data" / "morvel.db").string())) {}

  fs::path file() const { return dir / "out" / "rekordbox.xml"; }

  void add_tracks(int n, const std::string& prefix = "t") {
    for (int i = 0; i < n; ++i) {
      auto row = morvel_test::track(prefix + std::to_string(i), (dir / "Library" / "20261019" / (prefix + std::to_string(i) + ".mp3")).string());
      row.batch = "20261019";
      row.genre_code = i % 2 ? "DNB.LIQ" : "HSE";
      row.energy = 1 + i % 5;
      morvel_test::insert(conn, row);
    }
  }

  nlohmann::json post(const std::string& target) {
    const auto r = morvel_test::request(server.port(), {"POST", target, {}, std::nullopt});
    EXPECT_EQ(r.status, 200u) << r.body;
    return nlohmann::json::parse(r.body);
  }
  nlohmann::json status() {
    const auto r = get("/api/rekordbox");
    EXPECT_EQ(r.status, 200u) << r.body;
    return nlohmann::json::parse(r.body);
  }

  morvel_core::db::Connection conn;  // the test's own connection to the server's database
};

// The number of "rekordbox.exported" events the receiver has waiting.
int exported(morvel::async::Broadcast<morvel::events::Event>::Receiver& rx) {
  int n = 0;
  while (auto got = rx.try_receive()) {
    if (const auto* e = std::get_if<morvel::events::Event>(&*got); e && e->kind() == EventKind::rekordbox_exported) {
      ++n;
    }
  }
  return n;
}

// Waits up to `limit` for the first "rekordbox.exported" event; the number seen by then (0 or
// more, as later ones may already be waiting). Exports run on the server's own threads, so on a
// busy machine the event can follow the file by a while.
int await_exported(morvel::async::Broadcast<morvel::events::Event>::Receiver& rx, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int n = exported(rx);
  while (n == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    n = exported(rx);
  }
  return n;
}

std::int64_t mtime_ns(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

TEST(RekordboxApi, StatusBeforeAnyExport) {
  RekordboxFixture f;
  const auto r = f.get("/api/rekordbox");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "{\"path\":\"" + f.file().string() +
                        "\",\"auto_export\":true,\"written_at\":null,\"tracks\":0,\"playlists\":0,"
                        "\"needs_reload\":[],\"error\":null}");
}

TEST(RekordboxApi, ExportWritesOnceAndThenFindsTheFileUnchanged) {
  RekordboxFixture f;
  auto rx = f.state.events->subscribe();
  f.add_tracks(3);
  const auto first = f.post("/api/rekordbox/export");
  EXPECT_EQ(first["tracks"], 3);
  // One batch; HSE all, E1, E3; DNB all, DNB.LIQ, E2; five energies; 8 labels and 11 decades; Liked; Needs Reload Tag.
  EXPECT_EQ(first["playlists"], 1 + 6 + 5 + 19 + 2);
  EXPECT_TRUE(first["written_at"].is_number());
  EXPECT_TRUE(first["error"].is_null());
  EXPECT_EQ(exported(rx), 1);
  morvel_test::expect_collection_structure(f.file());

  const auto before = mtime_ns(f.file());
  const std::string text = morvel_test::read_file(f.file());
  const auto again = f.post("/api/rekordbox/export");
  EXPECT_EQ(again["tracks"], 3);
  EXPECT_EQ(exported(rx), 0);  // unchanged: no event
  EXPECT_EQ(mtime_ns(f.file()), before);
  EXPECT_EQ(morvel_test::read_file(f.file()), text);
}

TEST(RekordboxApi, ConfirmingAReloadEmptiesNeedsReloadTag) {
  RekordboxFixture f;
  auto rx = f.state.events->subscribe();
  f.add_tracks(2);
  f.conn.exec("UPDATE tracks SET tags_written_at = strftime('%s', 'now') - 100 WHERE id = 't1'");
  const auto before = f.post("/api/rekordbox/export");
  ASSERT_EQ(before["needs_reload"].size(), 1u);
  EXPECT_EQ(before["needs_reload"][0]["id"], "t1");
  EXPECT_EQ(morvel_test::xpath(f.file(), "string(//NODE[@Name = 'Needs Reload Tag']/@Entries)"), "1");
  EXPECT_EQ(exported(rx), 1);

  const auto after = f.post("/api/rekordbox/reloaded");
  EXPECT_EQ(after["needs_reload"].size(), 0u);
  EXPECT_EQ(morvel_test::xpath(f.file(), "string(//NODE[@Name = 'Needs Reload Tag']/@Entries)"), "0");
  EXPECT_EQ(exported(rx), 1);
  const auto mark = rb::reloaded_at(f.conn);
  ASSERT_TRUE(mark);
  EXPECT_NEAR(static_cast<double>(*mark), static_cast<double>(std::time(nullptr)), 5);

  f.post("/api/rekordbox/reloaded");  // again at once: a new mark, the same file, no event
  EXPECT_EQ(exported(rx), 0);
}

TEST(RekordboxApi, AnUnwritablePathShowsTheSystemsMessageUntilAnExportSucceeds) {
  struct Case {
    std::string name;
    std::function<void(RekordboxFixture&)> break_it;
    std::function<void(RekordboxFixture&)> fix_it;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"its folder is a file",
       [](RekordboxFixture& f) {
         fs::remove_all(f.dir / "out");
         f.dir.write("out", "a file");
       },
       [](RekordboxFixture& f) { fs::remove(f.dir / "out"); }, "Not a directory"},
      {"it names a folder",
       [](RekordboxFixture& f) {
         fs::remove(f.file());
         fs::create_directories(f.file() / "inside");
       },
       [](RekordboxFixture& f) { fs::remove_all(f.file()); }, "Is a directory"},
  };
  for (const auto& c : cases) {
    RekordboxFixture f;
    auto rx = f.state.events->subscribe();
    f.add_tracks(2);
    ASSERT_EQ(f.post("/api/rekordbox/export")["tracks"], 2);
    EXPECT_EQ(exported(rx), 1);
    c.break_it(f);
    f.add_tracks(1, "more");
    const auto failed = f.post("/api/rekordbox/export");
    EXPECT_EQ(failed["error"], c.message) << c.name;
    EXPECT_EQ(failed["tracks"], 2) << c.name;  // the last success's counts stay
    EXPECT_EQ(f.status()["error"], c.message) << c.name;
    EXPECT_EQ(exported(rx), 1) << c.name;  // a failure is announced too
    EXPECT_FALSE(fs::exists(rb::temporary_sibling(f.file()))) << c.name;

    c.fix_it(f);
    const auto fixed = f.post("/api/rekordbox/export");
    EXPECT_TRUE(fixed["error"].is_null()) << c.name;
    EXPECT_EQ(fixed["tracks"], 3) << c.name;
    morvel_test::expect_collection_structure(f.file());
  }
}

TEST(RekordboxApi, ConcurrentExportsWhileTheLibraryChangesNeverLeaveATornOrOlderFile) {
  RekordboxFixture f;
  f.add_tracks(400);
  ASSERT_EQ(f.post("/api/rekordbox/export")["tracks"], 400);

  std::atomic<bool> stop_reading{false};
  std::atomic<int> reads{0};
  std::set<std::string> seen;  // distinct documents read, checked with xmllint afterwards
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop_reading) {
      const std::string text = morvel_test::read_file(f.file());
      ++reads;
      if (!text.starts_with("<?xml") || !text.ends_with("</DJ_PLAYLISTS>\n")) ++torn;
      if (seen.size() < 8) seen.insert(text);
    }
  });
  std::atomic<bool> stop_changing{false};
  std::thread changer([&] {
    auto c = morvel_core::db::Connection::open_file((f.dir / "data" / "morvel.db").string());
    std::mt19937 rng(3);
    while (!stop_changing) {
      c.prepare("UPDATE tracks SET rating = (rating + 1) % 6, liked = 1 - liked WHERE id = ?1")
          .bind(1, "t" + std::to_string(std::uniform_int_distribution<int>(0, 399)(rng)))
          .run();
      std::this_thread::sleep_for(2ms);
    }
  });
  const auto wave = [&] {
    std::vector<std::thread> clients;
    for (int i = 0; i < 20; ++i) clients.emplace_back([&] { f.post("/api/rekordbox/export"); });
    for (auto& t : clients) t.join();
  };
  wave();  // while the library changes
  stop_changing = true;
  changer.join();
  wave();  // all on the last state
  stop_reading = true;
  reader.join();

  EXPECT_EQ(torn, 0);
  EXPECT_GT(reads, 0);
  const auto tax = f.state.tax();
  const auto last = rb::build(f.conn, *tax, *f.state.config, rb::k_version, {});
  EXPECT_EQ(morvel_test::read_file(f.file()), last.xml);
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(f.dir / "out"), fs::directory_iterator()),
            std::vector<fs::path>{f.file()});
  for (const auto& text : seen) {
    const auto copy = f.dir.write("read.xml", text);
    EXPECT_EQ(morvel_test::xmllint_errors(copy), "");
  }
}

TEST(RekordboxApi, WithoutAutomaticExportNoTaskListens) {
  RekordboxFixture f(options(false));
  morvel::rekordbox_api::spawn(f.state, f.server.io().get_executor());
  EXPECT_EQ(f.state.events->send(morvel::events::Event::tracks_changed()), 0u);
  EXPECT_EQ(f.status()["auto_export"], false);
}

TEST(RekordboxApi, TheTaskExportsAfterStartAndOnceAfterABurstOfChanges) {
  RekordboxFixture f(options(true, 1));
  f.add_tracks(5);
  auto rx = f.state.events->subscribe();
  const auto started = std::chrono::steady_clock::now();
  morvel::rekordbox_api::spawn(f.state, f.server.io().get_executor());
  // The first export comes 10 s after start (later only on a busy machine).
  ASSERT_EQ(await_exported(rx, 40s), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 9500ms);
  EXPECT_TRUE(fs::exists(f.file()));
  std::this_thread::sleep_for(300ms);  // time for a second export, which must not come
  EXPECT_EQ(exported(rx), 0);

  // A change, then 200 change events within 2 s: one export, a second after the last.
  f.add_tracks(1, "new");
  for (int i = 0; i < 200; ++i) {
    f.state.publish(i % 2 ? morvel::events::Event::tracks_changed() : morvel::events::Event::taxonomy_updated());
    std::this_thread::sleep_for(9ms);
  }
  // Events that are not changes don't move it.
  f.state.publish(morvel::events::Event::config_error("x"));
  const auto last_event = std::chrono::steady_clock::now();
  EXPECT_EQ(await_exported(rx, 30s), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - last_event, 900ms);  // a second after the last change
  EXPECT_EQ(morvel_test::xpath(f.file(), "string(//COLLECTION/@Entries)"), "6");
  std::this_thread::sleep_for(1500ms);  // time for another export, which must not come
  EXPECT_EQ(exported(rx), 0);
  // The closed channel ends the task.
  f.state.events->close();
  std::this_thread::sleep_for(200ms);  // time for the task to end before the fixture goes
}

}  // namespace
