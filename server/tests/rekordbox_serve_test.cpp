// The Rekordbox export through the real `morvel serve`: the first export after start, one export
// for a burst of changes, identical bytes across exports, restarts and `export-rekordbox`,
// concurrent exports while the library changes, and a server stopped in the middle of an export.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "morvel_core/rekordbox.hpp"
#include "support/eventually.hpp"
#include "support/served_library.hpp"
#include "support/track_rows.hpp"
#include "support/xmllint.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using morvel_test::ServedLibrary;
using Clock = std::chrono::steady_clock;

const std::string k_skip_body = R"j({"folder":"Inbox","key":"Artist B - Second (2021)"})j";

std::function<void(std::string&)> with_delay(int seconds) {
  return [seconds](std::string& text) {
    const std::string flag = "auto_export = true";
    text.replace(text.find(flag), flag.size(), "debounce_seconds = " + std::to_string(seconds) + "\n" + flag);
  };
}

fs::path collection_file(const ServedLibrary& lib) { return lib.dir / "Music" / "tavernel" / "rekordbox.xml"; }

std::int64_t file_mtime_ns(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// `morvel export-rekordbox` on the folders of a scratch setup; its output and exit status.
morvel_test::CommandRun export_command(const morvel_test::TempDir& dir, const std::string& more = "") {
  using morvel_test::shell_quote;
  return morvel_test::run_command("HOME=" + shell_quote(dir.path().string()) + " MORVEL_LOG=off " +
                                  shell_quote(MORVEL_BIN_DIR "/morvel") + " --config " +
                                  shell_quote((dir / "config").string()) + " --data " +
                                  shell_quote((dir / "data").string()) + " export-rekordbox " + more + " 2>&1");
}
morvel_test::CommandRun export_command(const ServedLibrary& lib, const std::string& more = "") {
  return export_command(lib.dir, more);
}

// Records the event stream's messages on a thread of its own until the server closes it.
class EventRecorder {
 public:
  explicit EventRecorder(unsigned short port) : client_(port, 120s) {
    client_.write_request({"GET", "/api/events", {}, std::nullopt});
    client_.read_until("\r\n\r\n");
    reader_ = std::thread([this] {
      try {
        for (std::string got; !(got = client_.read_some()).empty();) {
          const std::lock_guard lock(mutex_);
          text_ += got;
        }
      } catch (const std::exception&) {
      }
    });
  }
  ~EventRecorder() {
    boost::system::error_code ec;
    client_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    reader_.join();
  }
  // How many "rekordbox.exported" events arrived so far.
  int exported() const {
    const std::lock_guard lock(mutex_);
    int n = 0;
    for (auto at = text_.find("rekordbox.exported"); at != std::string::npos; at = text_.find("rekordbox.exported", at + 1)) {
      ++n;
    }
    return n;
  }

 private:
  morvel_test::Client client_;
  mutable std::mutex mutex_;
  std::string text_;
  std::thread reader_;
};

using morvel_test::eventually;

TEST(RekordboxServe, FirstExportAfterStartOneExportPerBurstAndTheSameBytesEverywhere) {
  ServedLibrary lib("morvel=info,morvel_core=info", with_delay(3));
  const auto listening = Clock::now();
  EventRecorder events(lib.port);
  const fs::path file = collection_file(lib);

  // The first export comes 10 s after start, or sooner when the start-up scan's change moves it
  // (the schedule's own table test checks the times).
  ASSERT_TRUE(eventually([&] { return fs::exists(file); })) << lib.log();
  EXPECT_LT(Clock::now() - listening, 25s);
  ASSERT_TRUE(eventually([&] { return events.exported() == 1; }));
  morvel_test::expect_collection_structure(file);
  EXPECT_EQ(morvel_test::xpath(file, "string(//COLLECTION/@Entries)"), "4");
  EXPECT_NE(lib.log().find("rekordbox.xml written"), std::string::npos);

  // A library change, then 200 skips and unskips within about 2 s: one export.
  {
    auto c = morvel_core::db::Connection::open_file((lib.dir / "data" / "morvel.db").string());
    c.exec("UPDATE tracks SET rating = 4 WHERE title = 'Plain'");
  }
  morvel_test::Client client(lib.port);
  for (int i = 0; i < 200; ++i) {
    const auto r = client.send({"POST", i % 2 ? "/api/inbox/unskip" : "/api/inbox/skip",
                                {{"Content-Type", "application/json"}}, k_skip_body});
    ASSERT_EQ(r.status, 204u) << r.body;
  }
  // (About a second here on a quiet machine; what matters is that no gap between two changes
  // reaches the delay of 3 s.) Then one export, and no other after another delay. Counted in the
  // log: an event stream that falls behind the burst's 400 events is told it lagged and may miss one.
  const auto writes = [&] { return lib.count_in_log("rekordbox.xml written"); };
  ASSERT_TRUE(eventually([&] { return writes() >= 2; })) << lib.log();
  std::this_thread::sleep_for(4s);  // time for a third write, which must not come
  EXPECT_EQ(writes(), 2u) << lib.log();
  EXPECT_EQ(morvel_test::xpath(file, "count(//COLLECTION/TRACK[@Rating = '204'])"), "1");
  const std::string text = morvel_test::read_file(file);
  const auto mtime = file_mtime_ns(file);

  // An export on request finds nothing new.
  EXPECT_EQ(lib.post("/api/rekordbox/export", std::nullopt, "").status, 200u);
  EXPECT_EQ(file_mtime_ns(file), mtime);

  // After the server: the command writes the same bytes, so it leaves the file alone.
  EXPECT_EQ(lib.stop(), 0);
  const auto run = export_command(lib);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out, "Unchanged: 4 tracks and " + morvel_test::xpath(file, "count(//NODE[@Type = '1'])") +
                         " playlists in " + file.string() + "\n");
  EXPECT_EQ(file_mtime_ns(file), mtime);
  const auto elsewhere = export_command(lib, "--out " + morvel_test::shell_quote((lib.dir / "copy.xml").string()));
  EXPECT_TRUE(elsewhere.out.starts_with("Wrote 4 tracks")) << elsewhere.out;
  EXPECT_EQ(morvel_test::read_file(lib.dir / "copy.xml"), text);

  // A restarted server's first export finds the file as it is.
  lib.restart();
  ASSERT_TRUE(eventually([&] { return lib.json("/api/rekordbox")["tracks"] == 4; })) << lib.log();
  EXPECT_EQ(file_mtime_ns(file), mtime);
  EXPECT_EQ(morvel_test::read_file(file), text);
}

TEST(RekordboxCommand, SaysWhatItWroteAndWhyItCouldNot) {
  morvel_test::TempDir dir;
  dir.write("config/config.toml", morvel_test::config_text(dir));
  const auto morvel = [&](const std::string& args) { return export_command(dir, args); };
  const fs::path out = dir / "new folder" / "my collection.xml";
  const std::string out_arg = "--out " + morvel_test::shell_quote(out.string());
  auto run = morvel(out_arg);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out, "Wrote 0 tracks and 26 playlists in " + out.string() + "\n");
  run = morvel(out_arg);
  EXPECT_EQ(run.out, "Unchanged: 0 tracks and 26 playlists in " + out.string() + "\n");

  {
    auto c = morvel_core::db::Connection::open_file((dir / "data" / "morvel.db").string());
    auto row = morvel_test::track("t", (dir / "Library" / "a.mp3").string());
    morvel_test::insert(c, row);
    c.exec("UPDATE tracks SET tags_written_at = 100");
  }
  run = morvel("");  // to rekordbox.xml_path
  const fs::path configured = dir / "Music" / "tavernel" / "rekordbox.xml";
  EXPECT_EQ(run.out, "Wrote 1 tracks and 27 playlists in " + configured.string() +  // with "Unbatched"
                         "\n1 tracks have new tags since you last ran Reload Tag (playlist Tavernel/Needs Reload "
                         "Tag).\n");
  morvel_test::expect_collection_structure(configured, {{1, (dir / "Library" / "a.mp3").string()}});

  fs::create_directories(dir / "taken.xml" / "inside");
  run = morvel("--out " + morvel_test::shell_quote((dir / "taken.xml").string()));
  EXPECT_EQ(run.status, 1 << 8);
  EXPECT_TRUE(run.out.starts_with("Error: couldn't write " + (dir / "taken.xml").string() + "\n\nCaused by:\n")) << run.out;
  EXPECT_NE(run.out.find("Is a directory"), std::string::npos) << run.out;
  EXPECT_FALSE(fs::exists(dir / "taken.xml.morvel-tmp"));
}

TEST(RekordboxServe, ConcurrentExportsWhileTheLibraryChanges) {
  ServedLibrary lib;
  const fs::path file = collection_file(lib);
  ASSERT_EQ(lib.post("/api/rekordbox/export", std::nullopt, "").status, 200u);

  std::atomic<bool> stop_reading{false};
  std::atomic<int> torn{0};
  std::set<std::string> seen;
  std::thread reader([&] {
    while (!stop_reading) {
      const std::string text = morvel_test::read_file(file);
      if (!text.starts_with("<?xml") || !text.ends_with("</DJ_PLAYLISTS>\n")) ++torn;
      if (seen.size() < 6) seen.insert(text);
    }
  });
  std::atomic<bool> stop_changing{false};
  std::thread changer([&] {
    auto c = morvel_core::db::Connection::open_file((lib.dir / "data" / "morvel.db").string());
    morvel_test::Client client(lib.port);
    for (int i = 0; !stop_changing; ++i) {
      c.prepare("UPDATE tracks SET rating = ?1, liked = ?2 WHERE role = 'library'").bind_all(i % 6, i % 2).run();
      client.send({"POST", i % 2 ? "/api/inbox/unskip" : "/api/inbox/skip", {{"Content-Type", "application/json"}},
                   k_skip_body});
    }
  });
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < 20; ++i) {
    clients.emplace_back([&] {
      if (lib.post("/api/rekordbox/export", std::nullopt, "").status == 200) ++answered;
    });
  }
  for (auto& t : clients) t.join();
  stop_changing = true;
  changer.join();
  // The last state, exported once more.
  ASSERT_EQ(lib.post("/api/rekordbox/export", std::nullopt, "").status, 200u);
  stop_reading = true;
  reader.join();

  EXPECT_EQ(answered, 20);
  EXPECT_EQ(torn, 0);
  for (const auto& text : seen) {
    EXPECT_EQ(morvel_test::xmllint_errors(lib.dir.write("read.xml", text)), "");
  }
  morvel_test::expect_collection_structure(file);
  EXPECT_EQ(lib.log().find("ERROR"), std::string::npos) << lib.log();
  // The command-line export takes the data folder's lock: it runs once the server has stopped.
  EXPECT_EQ(lib.stop(), 0);
  const auto fresh = export_command(lib, "--out " + morvel_test::shell_quote((lib.dir / "fresh.xml").string()));
  EXPECT_EQ(fresh.status, 0) << fresh.out;
  EXPECT_EQ(morvel_test::read_file(file), morvel_test::read_file(lib.dir / "fresh.xml"));
  EXPECT_FALSE(fs::exists(morvel_core::rekordbox::temporary_sibling(file)));
}

TEST(RekordboxServeShutdown, AServerStoppedDuringAnExportLeavesTheOldOrTheNewDocument) {
  std::mt19937 rng(11);
  for (const int signal : {SIGTERM, SIGKILL}) {
    ServedLibrary lib;
    const fs::path file = collection_file(lib);
    {
      // A library large enough that an export takes a while.
      auto c = morvel_core::db::Connection::open_file((lib.dir / "data" / "morvel.db").string());
      c.transaction([&] {
        auto st = c.prepare(
            "INSERT INTO tracks (id, path, size, mtime, format, folder, role, state, batch, first_seen_at, title, "
            "artist, genre_code, energy, labels) VALUES (?1, ?2, 1, 1, 'mp3', 'Library', 'library', 'ok', ?3, 1, "
            "?4, 'Artist', 'DNB.LIQ', 3, 'vocal 1990s')");
        for (int i = 0; i < 30000; ++i) {
          st.bind_all("big" + std::to_string(i), (lib.dir / "Library" / "2025" / (std::to_string(i) + ".mp3")).string(),
                      "2025" + std::to_string(1001 + i % 200), "Title " + std::to_string(i));
          st.run();
          st.reset();
        }
      });
    }
    ASSERT_EQ(lib.post("/api/rekordbox/export", std::nullopt, "").status, 200u);
    const std::string old_text = morvel_test::read_file(file);
    {
      auto c = morvel_core::db::Connection::open_file((lib.dir / "data" / "morvel.db").string());
      c.exec("UPDATE tracks SET rating = 5 WHERE role = 'library'");
    }
    std::thread request([&] {
      try {
        lib.post("/api/rekordbox/export", std::nullopt, "");
      } catch (const std::exception&) {
        // the server went away
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 1500)(rng)));
    const auto sent = Clock::now();
    const int status = lib.stop(signal);
    const auto took = Clock::now() - sent;
    request.join();
    if (signal == SIGTERM) {
      EXPECT_EQ(status, 0) << lib.log();
      // The export in progress stops instead of holding the shutdown past its 3 s; a loaded
      // machine adds to the exit itself.
      EXPECT_LT(took, 6s);
    }
    const std::string now = morvel_test::read_file(file);
    const auto fresh = export_command(lib, "--out " + morvel_test::shell_quote((lib.dir / "fresh.xml").string()));
    ASSERT_EQ(fresh.status, 0) << fresh.out;
    EXPECT_TRUE(now == old_text || now == morvel_test::read_file(lib.dir / "fresh.xml"))
        << strsignal(signal) << ": " << now.size() << " bytes";
  }
}

}  // namespace
