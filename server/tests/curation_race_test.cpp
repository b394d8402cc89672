// Undo keep and delete racing a tag write of the same file, again and again: a file that was
// taken away never reappears where it was, and a file that stays holds what was recorded. A write
// queued before an undo never lands on a later keep of the track.

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/app_fixture.hpp"
#include "curation_api/busy_ids.hpp"
#include "support/fixtures.hpp"
#include "writer/writer.hpp"

namespace {

using namespace std::chrono_literals;
namespace db = morvel_core::db;
namespace fs = std::filesystem;
using nlohmann::json;

struct RaceWorld {
  // By default written as soon as asked for.
  explicit RaceWorld(std::chrono::milliseconds coalesce = 0ms) : app(options()) {
    morvel::writer::Timing timing;
    timing.coalesce = coalesce;
    morvel::writer::spawn(app.server.io().get_executor(), app.state, app.state.writer_tx,
                          morvel::writer::steady_clock(), timing);
  }
  static morvel_test::ConfigOptions options() {
    morvel_test::ConfigOptions o;
    o.auth_none = true;
    o.edit = [](std::string& text) { text.replace(text.find("undo_seconds = 10"), 17, "undo_seconds = 0"); };
    return o;
  }

  // A fresh Inbox tone with its row, picked as DNB.LIQ E4; returns its id.
  std::string inbox_track(int n) {
    morvel_test::AudioSpec spec;
    spec.format = "mp3";
    spec.name = "t" + std::to_string(n) + ".mp3";
    spec.seconds = 2.0;
    const auto path = morvel_test::make_audio(app.dir / "Inbox", spec);
    db::ScannedFile f;
    f.path = path.string();
    f.stamp = db::stamp_of(path).value();
    f.format = "mp3";
    f.folder = "Inbox";
    f.role = "inbox";
    f.rel_path = spec.name.string();
    return app.state.database->writer.with([&](db::Connection& c) {
      db::upsert_scanned(c, f, 1000);
      c.prepare("UPDATE tracks SET genre_code = 'DNB.LIQ', energy = 4 WHERE path = ?1").bind_all(f.path).run();
      auto st = c.prepare("SELECT id FROM tracks WHERE path = ?1");
      st.bind(1, f.path);
      st.step();
      return st.row().get<std::string>(0);
    });
  }

  json post(const std::string& target, const json& body, unsigned status) {
    const auto r = morvel_test::request(app.server.port(), {"POST", target, {{"Content-Type", "application/json"}}, body.dump()});
    EXPECT_EQ(r.status, status) << target << " " << r.body;
    return json::parse(r.body);
  }

  std::optional<std::string> row(const std::string& id) {
    return app.state.database->writer.with([&](db::Connection& c) -> std::optional<std::string> {
      const auto t = db::track_detail(c, id);
      if (!t) return std::nullopt;
      return t->path;
    });
  }

  morvel_test::AppFixture app;
};

TEST(CurationRace, UndoKeepAndDeleteRacingATagWriteLeaveNoFileBehind) {
  RaceWorld w;
  std::mt19937 random(3);
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    const auto id = w.inbox_track(i);
    const auto kept = w.post("/api/inbox/keep", {{"ids", {id}}, {"batch", "20261019"}}, 200);
    ASSERT_EQ(kept["kept"].size(), 1u) << kept;
    const fs::path file = w.app.dir / "Library" / kept["kept"][0]["dest"].get<std::string>();
    w.app.state.request_tag_write(id);
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 30));
    if (i % 2 == 0) {
      const auto undone = w.post("/api/inbox/undo-keep", {{"undo_token", kept["undo_token"]}}, 200);
      std::this_thread::sleep_for(300ms);
      if (undone["restored"] == 1) {
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(w.row(id), (w.app.dir / "Inbox" / ("t" + std::to_string(i) + ".mp3")).string());
      } else {
        // Refused either way: the write is done, or it was under way when the undo looked.
        const std::string error = undone["failed"][0]["error"];
        EXPECT_TRUE(error == "its tags have been written since it was kept" ||
                    error == "its tags may have been written since it was kept")
            << error;
        EXPECT_TRUE(fs::exists(file));
      }
    } else {
      w.post("/api/tracks/delete", {{"ids", {id}}}, 202);
      for (int k = 0; k < 100 && w.row(id); ++k) std::this_thread::sleep_for(20ms);
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(w.row(id), std::nullopt);
      EXPECT_FALSE(fs::exists(file)) << "a deleted file came back";
    }
  }
}

// The keep's timer queued the write just before the keep was undone, and the track is kept again
// while the writer still gathers: the new keep stays undoable until its own timer.
TEST(CurationRace, AWriteQueuedBeforeAnUndoSkipsTheNextKeep) {
  RaceWorld w(1500ms);
  const auto id = w.inbox_track(0);
  const auto first = w.post("/api/inbox/keep", {{"ids", {id}}, {"batch", "20261019"}}, 200);
  ASSERT_EQ(first["kept"].size(), 1u) << first;
  w.app.state.request_tag_write(id);
  EXPECT_EQ(w.post("/api/inbox/undo-keep", {{"undo_token", first["undo_token"]}}, 200)["restored"], 1);
  const auto second = w.post("/api/inbox/keep", {{"ids", {id}}, {"batch", "20261019"}}, 200);
  ASSERT_EQ(second["kept"].size(), 1u) << second;
  std::this_thread::sleep_for(2500ms);  // past the writer's gathering of the queued request
  const auto undone = w.post("/api/inbox/undo-keep", {{"undo_token", second["undo_token"]}}, 200);
  EXPECT_EQ(undone["restored"], 1) << undone;
  EXPECT_EQ(w.row(id), (w.app.dir / "Inbox" / "t0.mp3").string());
}

// A keep holds its ids until it ends, however it ends; a repeated id is held once.
TEST(CurationRace, BusyIdsAreGivenBackOnEveryWayOut) {
  auto set = std::make_shared<morvel::curation_api::BusyIds::Set>("busy lock poisoned");
  try {
    const morvel::curation_api::BusyIds first(set, {"a", "b", "a"});
    EXPECT_EQ(first.ids(), (std::vector<std::string>{"a", "b"}));
    const morvel::curation_api::BusyIds second(set, {"b", "c"});
    EXPECT_EQ(second.ids(), std::vector<std::string>{"c"});
    throw std::runtime_error("the database is gone");
  } catch (const std::runtime_error&) {
  }
  const morvel::curation_api::BusyIds again(set, {"a", "b", "c"});
  EXPECT_EQ(again.ids(), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
