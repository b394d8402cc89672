// A file changed in place by a program that keeps its size and puts its modification time back (a
// tagger's "keep the modification time"), through the real `morvel serve`: its change time gives
// it away to the scans, while the server runs and at the next start.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "morvel_core/db.hpp"
#include "support/app_fixture.hpp"
#include "support/fixtures.hpp"
#include "support/serve_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string title_of(const morvel_test::TempDir& dir, const fs::path& file) {
  auto c = morvel_core::db::Connection::open_file((dir / "data" / "morvel.db").string());
  auto st = c.prepare("SELECT title FROM tracks WHERE path = ?1");
  st.bind(1, file.string());
  return st.step() ? st.row().get<std::optional<std::string>>(0).value_or("<null>") : "<no row>";
}

// Overwrites the bytes `from` with `to` (as long) inside the file, in place, and puts its
// modification time back: the size and mtime stay, the change time moves.
void rewrite_in_place(const fs::path& file, const std::string& from, const std::string& to) {
  ASSERT_EQ(from.size(), to.size());
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  std::ifstream in(file, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto at = bytes.find(from);
  ASSERT_NE(at, std::string::npos) << from << " isn't in " << file;
  const int fd = ::open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, to.data(), to.size(), static_cast<off_t>(at)), static_cast<ssize_t>(to.size()));
  ::close(fd);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST(ServeStamp, AnInPlaceChangeThatKeepsSizeAndMtimeIsSeen) {
  morvel_test::TempDir dir;
  morvel_test::ConfigOptions o;
  o.edit = [](std::string& text) { text.replace(text.find("127.0.0.1:8686"), 14, "127.0.0.1:0"); };
  dir.write("config/config.toml", morvel_test::config_text(dir, o));
  morvel_test::AudioSpec spec;
  spec.format = "mp3";
  spec.name = "Release/01.mp3";
  spec.seconds = 0.3;
  spec.metadata = {{"title", "Song Alpha"}};
  const auto file = morvel_test::make_audio(dir / "Inbox", spec);
  fs::last_write_time(file, fs::last_write_time(file) - 1h);

  std::optional<morvel_test::ServeProcess> server;
  server.emplace(dir);
  ASSERT_TRUE(server->wait_first_scans()) << server->log();
  ASSERT_EQ(title_of(dir, file), "Song Alpha");

  // While it serves: the watcher's scan, or a rescan, reads the file again.
  rewrite_in_place(file, "Song Alpha", "Song Omega");
  ASSERT_EQ(server->send("POST", "/api/library/rescan").status, 200u);
  EXPECT_TRUE(morvel_test::eventually([&] { return title_of(dir, file) == "Song Omega"; }, 60s))
      << title_of(dir, file);

  // While it is down: the start's scan reads it again.
  server->stop(SIGTERM);
  rewrite_in_place(file, "Song Omega", "Song Delta");
  server.emplace(dir);
  ASSERT_TRUE(server->wait_first_scans()) << server->log();
  EXPECT_TRUE(morvel_test::eventually([&] { return title_of(dir, file) == "Song Delta"; }, 60s))
      << title_of(dir, file);
}

// Each Library track's revision, by path.
std::map<std::string, std::int64_t> revisions(const morvel_test::TempDir& dir) {
  auto c = morvel_core::db::Connection::open_file((dir / "data" / "morvel.db").string());
  auto st = c.prepare("SELECT path, revision FROM tracks WHERE role = 'library'");
  std::map<std::string, std::int64_t> out;
  while (st.step()) out.emplace(st.row().get<std::string>(0), st.row().get<std::int64_t>(1));
  return out;
}

std::string id_of(const morvel_test::TempDir& dir, const fs::path& file) {
  auto c = morvel_core::db::Connection::open_file((dir / "data" / "morvel.db").string());
  auto st = c.prepare("SELECT id FROM tracks WHERE path = ?1");
  st.bind(1, file.string());
  return st.step() ? st.row().get<std::string>(0) : "<no row>";
}

// A chmod of unchanged Library files, then a rescan: their files are read again and take their new
// stamps, and nothing is published or counted; a file whose title changed meanwhile is still news,
// alone.
TEST(ServeStamp, AModeChangeOfUnchangedFilesIsNoNews) {
  morvel_test::TempDir dir;
  morvel_test::ConfigOptions o;
  o.edit = [](std::string& text) { text.replace(text.find("127.0.0.1:8686"), 14, "127.0.0.1:0"); };
  dir.write("config/config.toml", morvel_test::config_text(dir, o));
  std::vector<fs::path> files;
  for (int i = 0; i < 4; ++i) {
    morvel_test::AudioSpec spec;
    spec.format = "mp3";
    spec.name = "20260101/" + std::to_string(i) + ".mp3";
    spec.seconds = 0.3;
    spec.metadata = {{"title", "Song Alpha"}};
    files.push_back(morvel_test::make_audio(dir / "Library", spec));
    fs::last_write_time(files.back(), fs::last_write_time(files.back()) - 1h);
  }
  morvel_test::ServeProcess server(dir);
  // Opened before the first scan tells of its new rows (it waits 2 s for a quiet folder), so that
  // news can't arrive among what follows: it is let pass first.
  morvel_test::EventLog events(server.port());
  ASSERT_TRUE(server.wait_first_scans()) << server.log();
  const auto first_news = [&] {
    for (const auto& e : events.events()) {
      const auto& data = e.contains("data") ? e["data"] : e;
      if (e.value("type", "") == "tracks.changed" && data.contains("ids") && data["ids"].size() == files.size()) {
        return true;
      }
    }
    return false;
  };
  // (A stream opened after that news never hears it: then the wait ends at its cap, and nothing is lost.)
  static_cast<void>(morvel_test::eventually(first_news, 10s));
  events.clear();
  const auto scans = [&] { return server.count_in_log("scan_worker: scanned"); };
  const auto before = revisions(dir);
  ASSERT_EQ(before.size(), files.size());
  const auto rescan = [&] {
    const auto done = scans();
    ASSERT_EQ(server.send("POST", "/api/library/rescan").status, 200u);
    // Both folders scanned.
    ASSERT_TRUE(morvel_test::eventually([&] { return scans() >= done + 2; }, 60s)) << server.log();
  };

  for (const auto& f : files) fs::permissions(f, fs::perms::group_write, fs::perm_options::add);
  rescan();
  EXPECT_GE(server.count_in_log("nothing changed folder=Library seen=4 unchanged=4"), 1u) << server.log();
  EXPECT_EQ(revisions(dir), before);
  rescan();
  EXPECT_EQ(revisions(dir), before);
  EXPECT_EQ(std::ranges::count(events.types(), "tracks.changed"), 0) << server.log();

  rewrite_in_place(files[0], "Song Alpha", "Song Omega");
  for (const auto& f : files) fs::permissions(f, fs::perms::group_write, fs::perm_options::remove);
  rescan();
  ASSERT_TRUE(events.wait_for("tracks.changed", 10s)) << server.log();
  std::vector<nlohmann::json> news;
  for (const auto& e : events.events()) {
    if (e.value("type", "") == "tracks.changed") news.push_back(e);
  }
  ASSERT_EQ(news.size(), 1u);
  const auto& data = news[0].contains("data") ? news[0]["data"] : news[0];
  EXPECT_EQ(data["change"], "scan");
  EXPECT_EQ(data["ids"], nlohmann::json::array({id_of(dir, files[0])}));
  EXPECT_EQ(title_of(dir, files[0]), "Song Omega");
  auto after = revisions(dir);
  EXPECT_GT(after[files[0].string()], before.at(files[0].string()));
  after.erase(files[0].string());
  for (const auto& [path, revision] : after) EXPECT_EQ(revision, before.at(path)) << path;
}

}  // namespace
