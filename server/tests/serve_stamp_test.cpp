// A file changed in place by a program that keeps its size and puts its modification time back (a
// tagger's "keep the modification time"), through the real `morvel serve`: its change time gives
// it away to the scans, while the server runs and at the next start.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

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

}  // namespace
