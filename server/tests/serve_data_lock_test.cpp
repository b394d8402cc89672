// One process per data folder: the lock itself, then through the real `morvel`: a second server, a
// scan or an export on the data folder of a running server exits 1 at once with a message naming
// the folder and the server's process id, and changes nothing; the running server carries on, its
// keep included.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "morvel_core/data_lock.hpp"
#include "morvel_core/db.hpp"
#include "support/app_fixture.hpp"
#include "support/fixtures.hpp"
#include "support/serve_process.hpp"

namespace {

using namespace std::chrono_literals;
namespace db = morvel_core::db;
namespace fs = std::filesystem;
using nlohmann::json;

using morvel_core::data_lock::Busy;
using morvel_core::data_lock::DataFolderLock;

TEST(DataLock, OneHolderAtATimeAndTheRefusalNamesItAndTheFolder) {
  morvel_test::TempDir dir;
  const auto data = dir / "new" / "data";  // made when missing
  {
    const DataFolderLock first(data, "serve");
    try {
      const DataFolderLock second(data, "scan");
      FAIL() << "a second holder was let in";
    } catch (const Busy& e) {
      EXPECT_EQ(e.holder(), ::getpid());
      EXPECT_EQ(std::string(e.what()),
                "another morvel process (serve, process id " + std::to_string(::getpid()) +
                    ") is using the data folder " + data.string() +
                    ": only one may use it at a time; stop that one first, or give this one another --data folder");
    }
  }
  // Released with its holder.
  const DataFolderLock again(data, "scan");
  EXPECT_EQ(morvel_test::read_file(data / "morvel.lock"), std::to_string(::getpid()) + " scan\n");
}

TEST(DataLock, AHolderThatWroteNothingReadableIsStillRefused) {
  morvel_test::TempDir dir;
  for (const std::string text : {"", "garbage\n", "-4 serve\n", "99999999999999999999 serve\n"}) {
    SCOPED_TRACE(text);
    const auto path = dir.write("data/morvel.lock", text);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);  // a holder between its lock and its line
    try {
      const DataFolderLock second(dir / "data", "serve");
      ADD_FAILURE() << "a second holder was let in";
    } catch (const Busy& e) {
      EXPECT_EQ(e.holder(), std::nullopt);
      EXPECT_TRUE(std::string(e.what()).starts_with("another morvel process is using the data folder ")) << e.what();
    }
    ::close(fd);
  }
}

std::string state_of(db::Connection& c, const std::string& path) {
  auto st = c.prepare("SELECT state FROM tracks WHERE path = ?1");
  st.bind(1, path);
  return st.step() ? st.row().get<std::string>(0) : "<none>";
}

TEST(ServeDataLock, ASecondProcessOnTheDataFolderOfAServerExitsAtOnceAndChangesNothing) {
  morvel_test::TempDir dir;
  morvel_test::ConfigOptions o;
  o.edit = [](std::string& text) { text.replace(text.find("127.0.0.1:8686"), 14, "127.0.0.1:0"); };
  dir.write("config/config.toml", morvel_test::config_text(dir, o));
  // A settled Inbox tone to keep while the others try to start.
  morvel_test::AudioSpec spec;
  spec.format = "flac";
  spec.name = "Rel/01 Tone.flac";
  spec.seconds = 20.0;
  const auto tone = morvel_test::make_audio(dir / "Inbox", spec);
  const struct timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, tone.c_str(), old, 0), 0);

  morvel_test::ServeProcess server(dir);
  server.wait_first_scans();
  auto conn = db::Connection::open_file((dir / "data" / "morvel.db").string());
  std::string id;
  {
    auto st = conn.prepare("SELECT id FROM tracks WHERE path = ?1");
    st.bind(1, tone.string());
    ASSERT_TRUE(st.step()) << server.log();
    id = st.row().get<std::string>(0);
  }
  // A delete waiting for its undo time (in a folder no scan visits): a start-up repair would put
  // it back to ok.
  const std::string pending = (dir / "Gone" / "Other.mp3").string();
  conn.prepare(
          "INSERT INTO tracks (id, path, size, mtime, format, folder, role, state, first_seen_at) "
          "VALUES ('pending', ?1, 1, 1, 'mp3', 'Gone', 'inbox', 'pending_delete', 1)")
      .bind_all(pending)
      .run();

  std::optional<morvel_test::Reply> keep;
  std::thread keeper([&] { keep = server.send("POST", "/api/inbox/keep", json{{"ids", json::array({id})}}); });
  const std::regex refused(
      "another morvel process \\(serve, process id [0-9]+\\) is using the data folder " + (dir / "data").string() +
      ": only one may use it at a time");
  for (const std::string command : {"serve", "scan", "export-rekordbox"}) {
    SCOPED_TRACE(command);
    auto other = morvel_test::start(dir, std::nullopt, "morvel=debug,morvel_core=debug", command);
    EXPECT_EQ(morvel_test::wait_exit(other, 20s), 1);
    const std::string log = morvel_test::log_of(other);
    EXPECT_TRUE(std::regex_search(log, refused)) << log;
    EXPECT_EQ(log.find("starting"), std::string::npos) << log;
  }
  keeper.join();

  ASSERT_TRUE(keep);
  EXPECT_EQ(keep->status, 200u) << keep->body;
  EXPECT_EQ(json::parse(keep->body)["kept"].size(), 1u) << keep->body;
  EXPECT_EQ(state_of(conn, pending), "pending_delete");
  // The server goes on answering; what doesn't touch the data folder runs beside it.
  EXPECT_EQ(server.send("GET", "/api/tag-queue").status, 200u);
  auto check = morvel_test::start(dir, std::nullopt, "morvel=info", "check-config");
  EXPECT_EQ(morvel_test::wait_exit(check, 30s), 0) << morvel_test::log_of(check);

  // Once the server has ended, the folder is free again.
  EXPECT_EQ(server.stop(SIGTERM), 0);
  auto scan = morvel_test::start(dir, std::nullopt, "morvel=info", "scan");
  EXPECT_EQ(morvel_test::wait_exit(scan, 60s), 0) << morvel_test::log_of(scan);
}

}  // namespace
