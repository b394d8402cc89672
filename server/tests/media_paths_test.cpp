// A track streamed again opens from what the server remembers of its file, without a database
// lookup: until the database is written, and never through a link or outside the folders.

#include <gtest/gtest.h>

#include <future>

#include "support/app_fixture.hpp"
#include "support/track_rows.hpp"

namespace {

namespace fs = std::filesystem;
namespace db = morvel_core::db;

// Runs `work` on the server's writer, as the server's own changes are made.
void write(morvel_test::AppFixture& app, std::function<void(db::Connection&)> work) {
  std::promise<void> done;
  boost::asio::co_spawn(
      app.server.io(),
      [&]() -> boost::asio::awaitable<void> {
        co_await app.state.db([&](db::Connection& c) { work(c); });
        done.set_value();
      },
      boost::asio::detached);
  done.get_future().get();
}

void set_path(db::Connection& c, const std::string& id, const fs::path& path) {
  c.prepare("UPDATE tracks SET path = ?1 WHERE id = ?2").bind_all(path.string(), id).run();
}

struct Library {
  morvel_test::AppFixture app;
  fs::path first = app.dir.write("Library/20261019/first.mp3", "the first file");
  fs::path second = app.dir.write("Library/20261019/second.mp3", "the second file");
  std::string stream = "/api/tracks/t1/stream";
  Library() {
    write(app, [&](db::Connection& c) { morvel_test::insert(c, morvel_test::track("t1", first.string())); });
  }
};

TEST(MediaPaths, ARememberedFileHoldsUntilTheDatabaseIsWritten) {
  Library lib;
  EXPECT_EQ(lib.app.get(lib.stream).body, "the first file");

  // Changed behind the server's back (no write of its own): the file remembered is served, so the
  // database was not read for it.
  {
    auto other = db::open((lib.app.dir / "data" / "morvel.db").string());
    set_path(other, "t1", lib.second);
  }
  EXPECT_EQ(lib.app.get(lib.stream).body, "the first file");

  // Any write of the server's own makes it look again: the track has moved.
  write(lib.app, [](db::Connection& c) { c.exec("UPDATE tracks SET labels = labels WHERE 0"); });
  EXPECT_EQ(lib.app.get(lib.stream).body, "the second file");
  const auto range = lib.app.get(lib.stream, {{"Range", "bytes=4-9"}});
  EXPECT_EQ(range.status, 206u);
  EXPECT_EQ(range.body, "second");

  // Removed from the database: not found, though its file is still there.
  write(lib.app, [](db::Connection& c) { c.exec("DELETE FROM tracks WHERE id = 't1'"); });
  const auto gone = lib.app.get(lib.stream);
  EXPECT_EQ(gone.status, 404u);
  EXPECT_NE(gone.body.find("track_not_found"), std::string::npos) << gone.body;
}

// Whatever is swapped for a link after the file was remembered, the link is never followed out of
// the folders: the answer is the pool's, 403.
TEST(MediaPaths, AFileSwappedForALinkToOutsideIsRefused) {
  struct Case {
    const char* what;
    std::function<void(const Library&)> swap;
  };
  const std::vector<Case> cases = {
      {"the file",
       [](const Library& l) {
         fs::remove(l.first);
         fs::create_symlink(l.app.dir / "outside" / "first.mp3", l.first);
       }},
      {"its batch folder",
       [](const Library& l) {
         fs::rename(l.first.parent_path(), l.app.dir / "Library" / "moved");
         fs::create_directory_symlink(l.app.dir / "outside", l.first.parent_path());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Library lib;
    lib.app.dir.write("outside/first.mp3", "a secret");
    ASSERT_EQ(lib.app.get(lib.stream).body, "the first file");
    c.swap(lib);
    const auto refused = lib.app.get(lib.stream);
    EXPECT_EQ(refused.status, 403u) << refused.body;
    EXPECT_NE(refused.body.find("outside_folders"), std::string::npos) << refused.body;
  }
}

}  // namespace
