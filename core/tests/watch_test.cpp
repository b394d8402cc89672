// Folder and file watchers on the real file system (generous time-outs: latency is benchmarked).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvel_core/log.hpp"
#include "morvel_core/watch.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using morvel_core::watch::watch_file;
using morvel_core::watch::watch_folders;
using morvel_core::watch::WatchedFolder;
using namespace std::chrono_literals;

// What a watcher sent, collected from its thread.
class Received {
 public:
  void push(std::string name) {
    {
      const std::lock_guard lock(mutex_);
      names_.push_back(std::move(name));
    }
    changed_.notify_all();
  }
  // Waits until `name` has arrived (true) or the time is up.
  bool wait_for(const std::string& name, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return std::find(names_.begin(), names_.end(), name) != names_.end(); });
  }
  std::vector<std::string> take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(names_, {});
  }
  // Waits a moment for stragglers, then empties the list.
  std::vector<std::string> settle(std::chrono::milliseconds quiet = 300ms) {
    std::this_thread::sleep_for(quiet);
    return take();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> names_;
};

void touch(const fs::path& p, const std::string& content = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

TEST(WatchFolders, ChangesDeepDownSendTheFolderOnceAndReadsSendNothing) {
  morvel_test::TempDir dir;
  fs::create_directories(dir / "inbox" / "Release" / "CD1");
  fs::create_directories(dir / "library");
  touch(dir / "inbox" / "Release" / "CD1" / "old.mp3");
  Received got;
  const auto watcher = watch_folders({{dir / "inbox", "Inbox"}, {dir / "library/", "Library"}},
                                     [&](const std::string& name) { got.push(name); });

  touch(dir / "inbox" / "Release" / "CD1" / "01.mp3");
  ASSERT_TRUE(got.wait_for("Inbox"));
  for (const auto& name : got.settle()) EXPECT_EQ(name, "Inbox");

  { std::ifstream in(dir / "inbox" / "Release" / "CD1" / "old.mp3"); std::string s; in >> s; }
  (void)fs::file_size(dir / "inbox" / "Release" / "CD1" / "old.mp3");
  EXPECT_THAT(got.settle(), ::testing::IsEmpty());

  touch(dir / "library" / "20261019" / "a.flac");
  ASSERT_TRUE(got.wait_for("Library"));
  EXPECT_THAT(got.settle(), ::testing::Not(::testing::Contains("Inbox")));
}

TEST(WatchFolders, FoldersMadeLaterAreWatchedToo) {
  morvel_test::TempDir dir;
  fs::create_directories(dir / "inbox");
  Received got;
  const auto watcher = watch_folders({{dir / "inbox", "Inbox"}}, [&](const std::string& n) { got.push(n); });
  fs::create_directories(dir / "inbox" / "New");
  ASSERT_TRUE(got.wait_for("Inbox"));
  got.settle();
  fs::create_directories(dir / "inbox" / "New" / "Deeper");
  ASSERT_TRUE(got.wait_for("Inbox"));
  got.settle();
  touch(dir / "inbox" / "New" / "Deeper" / "song.mp3");
  EXPECT_TRUE(got.wait_for("Inbox"));

  // A folder tree moved in from outside is watched all the way down.
  touch(dir / "outside" / "A" / "B" / "first.mp3");
  fs::rename(dir / "outside" / "A", dir / "inbox" / "A");
  ASSERT_TRUE(got.wait_for("Inbox"));
  got.settle();
  touch(dir / "inbox" / "A" / "B" / "second.mp3");
  EXPECT_TRUE(got.wait_for("Inbox"));
}

TEST(WatchFolders, AMissingFolderIsLoggedAndTheOthersAreWatched) {
  morvel_test::TempDir dir;
  fs::create_directories(dir / "library");
  std::string log;
  morvel_core::log::capture_for_tests(&log);
  Received got;
  {
    const auto watcher = watch_folders({{dir / "gone", "Gone"}, {dir / "library", "Library"}},
                                       [&](const std::string& n) { got.push(n); });
    morvel_core::log::capture_for_tests(nullptr);
    EXPECT_THAT(log, ::testing::HasSubstr("not watching: path doesn't exist"));
    EXPECT_THAT(log, ::testing::HasSubstr("Gone"));
    touch(dir / "library" / "a.mp3");
    EXPECT_TRUE(got.wait_for("Library"));
  }
  // Dropped: the thread has stopped and nothing more arrives.
  got.settle(50ms);
  touch(dir / "library" / "b.mp3");
  EXPECT_THAT(got.settle(), ::testing::IsEmpty());
}

TEST(WatchFolders, AnOverflowedQueueCountsAsAChangeOfEveryFolder) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  limit_file >> limit;
  if (limit <= 0 || limit > 100'000) GTEST_SKIP() << "queue limit " << limit << " too large to fill here";

  morvel_test::TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  Received got;
  std::mutex gate;
  std::unique_lock hold(gate);  // the handler blocks on the first event while the kernel queue fills
  const auto watcher = watch_folders({{dir / "a", "A"}, {dir / "b", "B"}}, [&](const std::string& n) {
    const std::lock_guard pass(gate);
    got.push(n);
  });
  // Two events a file, more than the queue and the watcher's read buffer hold together.
  for (long i = 0; i < limit + 4096; ++i) touch(dir / "a" / std::to_string(i));
  hold.unlock();
  EXPECT_TRUE(got.wait_for("B", 30s));  // only "a" changed, but the dropped events could be anywhere
}

TEST(WatchFolders, NonFoldersAreSkippedAndAMissingParentFails) {
  morvel_test::TempDir dir;
  touch(dir / "file");
  // A configured path that is no folder is only logged.
  EXPECT_NO_THROW(watch_folders({{dir / "file" / "x", "X"}}, [](const std::string&) {}));
  // A parent that does not exist makes the file watcher fail.
  EXPECT_THROW(watch_file(dir / "nope" / "taxonomy.toml", [] {}), morvel_core::watch::WatchError);
}

TEST(WatchFile, SavesOfTheFileSignalAndOtherFilesDoNot) {
  morvel_test::TempDir dir;
  touch(dir / "conf" / "taxonomy.toml", "a = 1\n");
  Received got;
  const auto watcher = watch_file(dir / "conf" / "taxonomy.toml", [&] { got.push("signal"); });

  touch(dir / "conf" / "config.toml");
  touch(dir / "conf" / "sub" / "taxonomy.toml.bak");
  EXPECT_THAT(got.settle(), ::testing::IsEmpty());

  // An editor's save: a new file renamed into place.
  touch(dir / "conf" / "taxonomy.toml.morvel-tmp", "a = 2\n");
  got.settle();
  fs::rename(dir / "conf" / "taxonomy.toml.morvel-tmp", dir / "conf" / "taxonomy.toml");
  EXPECT_TRUE(got.wait_for("signal"));
  got.settle();

  touch(dir / "conf" / "taxonomy.toml", "a = 3\n");  // written in place
  EXPECT_TRUE(got.wait_for("signal"));
  got.settle();
  fs::remove(dir / "conf" / "taxonomy.toml");
  EXPECT_TRUE(got.wait_for("signal"));
}

}  // namespace
