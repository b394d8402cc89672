// A track's name while its drive is away, through the real `morvel serve` in move mode: a missing
// track keeps its path, rating and like; a keep of a file with the same name takes "(2)"; and once
// the drive is back (here: its batch folder moved away and back over the folder the keep made), an
// undo moves back only the file the keep put there, never another one found at that path.

#include <string>

#include <gtest/gtest.h>

#include "morvel_core/db.hpp"
#include "support/app_fixture.hpp"
#include "support/fixtures.hpp"
#include "support/serve_process.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

template <typename F>
bool eventually(F done) {
  return morvel_test::eventually(done, 60s, 50ms);
}

struct MoveServe {
  MoveServe() {
    morvel_test::ConfigOptions o;
    o.edit = [](std::string& text) {
      text.replace(text.find("127.0.0.1:8686"), 14, "127.0.0.1:0");
      text.replace(text.find("transfer = \"copy\""), 17, "transfer = \"move\"");
    };
    dir.write("config/config.toml", morvel_test::config_text(dir, o));
  }
  fs::path audio(const fs::path& folder, const std::string& name, const std::string& title) const {
    morvel_test::AudioSpec spec;
    spec.format = "mp3";
    spec.name = name;
    spec.seconds = 0.3;
    spec.metadata = {{"title", title}};
    const auto path = morvel_test::make_audio(folder, spec);
    fs::last_write_time(path, fs::last_write_time(path) - 1h);  // settled
    return path;
  }
  std::string text(const std::string& sql, const std::string& param) const {
    auto c = morvel_core::db::Connection::open_file((dir / "data" / "morvel.db").string());
    auto st = c.prepare(sql);
    st.bind(1, param);
    if (!st.step()) return "(none)";
    return st.row().is_null(0) ? "(null)" : st.row().get<std::string>(0);
  }
  std::string id_of(const fs::path& file) const { return text("SELECT id FROM tracks WHERE path = ?1", file.string()); }
  std::string column(const std::string& id, const std::string& name) const {
    return text("SELECT CAST(" + name + " AS TEXT) FROM tracks WHERE id = ?1", id);
  }
  void rescan() const {
    const auto r = server->send("POST", "/api/library/rescan");
    ASSERT_LT(r.status, 300u) << r.body;
  }

  morvel_test::TempDir dir;
  std::optional<morvel_test::ServeProcess> server;
};

TEST(ServeKeptNames, AMissingTracksNameAndHistoryStayAndAnUndoMovesBackOnlyTheFileItKept) {
  MoveServe f;
  const auto batch = f.dir / "Library" / "20260301";
  const auto old_file = f.audio(batch, "Name.mp3", "Old recording");
  const auto inbox_file = f.audio(f.dir / "Inbox" / "Release", "Name.mp3", "New recording");
  f.server.emplace(f.dir);
  ASSERT_TRUE(f.server->wait_first_scans()) << f.server->log();
  const auto old_id = f.id_of(old_file);
  const auto new_id = f.id_of(inbox_file);
  const auto rated = f.server->send("PATCH", "/api/tracks/" + old_id, json{{"rating", 4}, {"liked", true}});
  ASSERT_EQ(rated.status, 200u) << rated.body;

  // The batch folder's drive goes away: the track goes missing and keeps what the user gave it.
  fs::rename(batch, f.dir / "away");
  f.rescan();
  ASSERT_TRUE(eventually([&] { return f.column(old_id, "state") == "missing"; })) << f.server->log();

  const auto kept = f.server->send("POST", "/api/inbox/keep", json{{"ids", {new_id}}, {"batch", "20260301"}});
  ASSERT_EQ(kept.status, 200u) << kept.body;
  const auto token = json::parse(kept.body)["undo_token"].get<std::string>();
  EXPECT_EQ(json::parse(kept.body)["failed"], json::array()) << kept.body;
  EXPECT_EQ(f.column(new_id, "path"), (batch / "Name (2).mp3").string());
  EXPECT_EQ(f.column(old_id, "path"), old_file.string());
  EXPECT_EQ(f.column(old_id, "rating"), "4");
  EXPECT_EQ(f.column(old_id, "liked"), "1");

  // Meanwhile another file was put at the kept name on the drive; the drive comes back over the
  // folder the keep made.
  const auto other = f.audio(f.dir / "away", "Name (2).mp3", "Another recording");
  const auto other_bytes = morvel_test::read_file(other);
  fs::rename(batch, f.dir / "covered");
  fs::rename(f.dir / "away", batch);
  f.rescan();
  ASSERT_TRUE(eventually([&] { return f.column(old_id, "state") == "ok"; })) << f.server->log();
  EXPECT_EQ(f.column(old_id, "rating"), "4");
  EXPECT_EQ(f.column(old_id, "liked"), "1");

  const auto undo = f.server->send("POST", "/api/inbox/undo-keep", json{{"undo_token", token}});
  ASSERT_EQ(undo.status, 200u) << undo.body;
  const auto answer = json::parse(undo.body);
  EXPECT_EQ(answer["restored"], 0) << undo.body;
  ASSERT_EQ(answer["failed"].size(), 1u) << undo.body;
  EXPECT_EQ(answer["failed"][0]["id"], new_id);
  EXPECT_NE(answer["failed"][0]["error"].get<std::string>().find("isn't the one that was kept"), std::string::npos)
      << undo.body;
  // Both recordings on the drive stay where they are, and nothing went into the Inbox.
  EXPECT_EQ(morvel_test::read_file(batch / "Name (2).mp3"), other_bytes);
  EXPECT_TRUE(fs::exists(batch / "Name.mp3"));
  EXPECT_FALSE(fs::exists(inbox_file));
  EXPECT_EQ(f.column(new_id, "role"), "library");
}

}  // namespace
