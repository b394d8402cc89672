// Move mode with a folder on another file system that can't be changed: a keep or an undo whose
// copy landed but whose source couldn't be removed reports the track as failed, with the reason,
// and leaves the file once, where it was. The other file system is the file-call layer's stand-in,
// which holds as root too.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "morvel_core/file_calls.hpp"
#include "support/app_fixture.hpp"

namespace {

namespace db = morvel_core::db;
namespace fs = std::filesystem;
using nlohmann::json;

struct MoveWorld {
  MoveWorld() : app(options()) {}
  static morvel_test::ConfigOptions options() {
    morvel_test::ConfigOptions o;
    o.auth_none = true;
    o.edit = [](std::string& text) { text.replace(text.find("transfer = \"copy\""), 17, "transfer = \"move\""); };
    return o;
  }

  // An Inbox file of the release "Rel" with its row; returns its id.
  std::string inbox_track(const std::string& name) {
    const auto path = app.dir.write("Inbox/Rel/" + name, "audio of " + name);
    db::ScannedFile f;
    f.path = path.string();
    f.stamp = db::stamp_of(path).value();
    f.format = "mp3";
    f.folder = "Inbox";
    f.role = "inbox";
    f.rel_path = "Rel/" + name;
    f.release_dir = "Rel";
    return app.state.database->writer.with([&](db::Connection& c) {
      db::upsert_scanned(c, f, 1000);
      auto st = c.prepare("SELECT id FROM tracks WHERE path = ?1");
      st.bind(1, f.path);
      st.step();
      return st.row().get<std::string>(0);
    });
  }

  json post(const std::string& target, const json& body) {
    const auto r =
        morvel_test::request(app.server.port(), {"POST", target, {{"Content-Type", "application/json"}}, body.dump()});
    EXPECT_EQ(r.status, 200u) << target << " " << r.body;
    return json::parse(r.body);
  }

  std::string role(const std::string& id) {
    return app.state.database->writer.with([&](db::Connection& c) { return db::get_track(c, id)->role; });
  }

  // Every file below a folder, hidden ones included, by path relative to it.
  std::vector<std::string> files(const std::string& folder) const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(app.dir / folder))
      if (!e.is_directory()) out.push_back(fs::relative(e.path(), app.dir / folder).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  morvel_test::AppFixture app;
};

TEST(CurationReadOnly, AMoveThatCantRemoveItsSourceFailsAndLeavesOneCopy) {
  MoveWorld w;
  const std::vector<std::string> names = {"01.mp3", "02.mp3", "03.mp3"};
  json ids = json::array();
  for (const auto& n : names) ids.push_back(w.inbox_track(n));
  const auto inbox_files = w.files("Inbox");
  morvel_core::file_calls::Recorder calls;
  const std::string reason = "Read-only file system (os error 30)), so it stays where it was";

  // The Inbox can't be changed: nothing is kept and nothing lands in the Library.
  calls.mount_apart((w.app.dir / "Inbox").string(), true);
  auto kept = w.post("/api/inbox/keep", {{"ids", ids}, {"batch", "20261019"}});
  ASSERT_EQ(kept["kept"].size(), 0u) << kept;
  ASSERT_EQ(kept["failed"].size(), 3u) << kept;
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(kept["failed"][i]["error"], "couldn't remove " + (w.app.dir / "Inbox/Rel" / names[i]).string() + " (" + reason);
    EXPECT_EQ(w.role(ids[i]), "inbox");
  }
  EXPECT_EQ(w.files("Inbox"), inbox_files);
  EXPECT_EQ(w.files("Library"), std::vector<std::string>{});

  // Kept across file systems while the Library can change; then it turns read-only.
  calls.mount_apart((w.app.dir / "Library").string(), false);
  kept = w.post("/api/inbox/keep", {{"ids", ids}, {"batch", "20261019"}});
  ASSERT_EQ(kept["kept"].size(), 3u) << kept;
  calls.mount_apart((w.app.dir / "Library").string(), true);
  const auto undone = w.post("/api/inbox/undo-keep", {{"undo_token", kept["undo_token"]}});
  EXPECT_EQ(undone["restored"], 0) << undone;
  ASSERT_EQ(undone["failed"].size(), 3u) << undone;
  for (const auto& f : undone["failed"]) {
    const std::string error = f["error"];
    EXPECT_TRUE(error.starts_with("couldn't remove " + (w.app.dir / "Library/20261019/").string())) << error;
    EXPECT_TRUE(error.ends_with(reason)) << error;
  }
  EXPECT_EQ(w.files("Inbox"), std::vector<std::string>{});
  EXPECT_EQ(w.files("Library"), (std::vector<std::string>{"20261019/01.mp3", "20261019/02.mp3", "20261019/03.mp3"}));
  for (const auto& id : ids) EXPECT_EQ(w.role(id), "library");

  // Writable again: the same token undoes the keep.
  calls.mount_apart((w.app.dir / "Library").string(), false);
  EXPECT_EQ(w.post("/api/inbox/undo-keep", {{"undo_token", kept["undo_token"]}})["restored"], 3);
  EXPECT_EQ(w.files("Inbox"), inbox_files);
  EXPECT_EQ(w.files("Library"), std::vector<std::string>{});
}

}  // namespace
