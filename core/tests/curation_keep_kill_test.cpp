// A keeping process killed at any moment never harms an original and never leaves a partial file
// under a destination name; the next keep after the crash goes through.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "morvel_core/curation.hpp"
#include "support/curation_fixture.hpp"

namespace fs = std::filesystem;
using morvel_core::curation::perform_keep;
using morvel_core::curation::PlannedKeep;
using morvel_test::content_of;
using morvel_test::CurationWorld;
using morvel_test::FaultFs;
using morvel_test::is_temp_name;
using morvel_test::os_error;
using morvel_test::read_file;

namespace {

constexpr int k_files = 4;
constexpr std::size_t k_size = 256 * 1000;

// Keeps every file; a move crosses file systems, so it copies, verifies and deletes.
void keep_all(const CurationWorld& w, bool copy) {
  FaultFs f;
  f.before_rename = [](const fs::path& from, const fs::path&) {
    return is_temp_name(from) ? std::error_code() : os_error(EXDEV);
  };
  const auto config = w.config(copy ? "" : "transfer = \"move\"\n");
  for (int i = 0; i < k_files; ++i) {
    const auto name = std::to_string(i) + ".mp3";
    const PlannedKeep plan{name, w.inbox / "Rel" / name, w.library / "20261019" / name, nullptr};
    if (!fs::exists(plan.from) || fs::exists(plan.to)) continue;
    const auto done = perform_keep(f, config, plan);
    if (!done.ok()) throw std::runtime_error(done.error);
  }
}

}  // namespace

TEST(KeepKilled, OriginalsStayWholeAndDestinationsAreNeverPartial) {
  // How long a whole keep takes here, by copy and by move: the kills fall anywhere in that time.
  // The shorter of two runs, so that a busy moment can't stretch it past most rounds.
  const auto window_of = [](bool copy) {
    long shortest = std::numeric_limits<long>::max();
    for (int run = 0; run < 2; ++run) {
      CurationWorld w;
      for (int i = 0; i < k_files; ++i) w.dir.write("Inbox/Rel/" + std::to_string(i) + ".mp3", content_of(k_size));
      const auto start = std::chrono::steady_clock::now();
      keep_all(w, copy);
      shortest = std::min<long>(
          shortest, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
    }
    return shortest;
  };
  const long copy_window_us = window_of(true);
  const long move_window_us = window_of(false);
  std::mt19937 rng(20261019);
  int killed = 0;
  for (int round = 0; round < 10; ++round) {
    const bool copy = round % 2 == 0;
    SCOPED_TRACE((copy ? "copy, round " : "move, round ") + std::to_string(round));
    CurationWorld w;
    std::vector<std::string> originals;
    for (int i = 0; i < k_files; ++i) {
      originals.push_back(content_of(k_size, static_cast<unsigned>(i)));
      w.dir.write("Inbox/Rel/" + std::to_string(i) + ".mp3", originals.back());
    }

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        keep_all(w, copy);
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    const long window_us = copy ? copy_window_us : move_window_us;
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<long>(0, window_us)(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    killed += WIFSIGNALED(status) ? 1 : 0;

    for (int i = 0; i < k_files; ++i) {
      const auto name = std::to_string(i) + ".mp3";
      const auto from = w.inbox / "Rel" / name;
      const auto to = w.library / "20261019" / name;
      // A destination name holds the whole file or nothing; an original goes only once its
      // copy is in place.
      if (fs::exists(to)) {
        EXPECT_TRUE(read_file(to) == originals[i]) << to;
      }
      if (fs::exists(from)) {
        EXPECT_TRUE(read_file(from) == originals[i]) << from;
      } else {
        EXPECT_FALSE(copy);
        EXPECT_TRUE(fs::exists(to)) << from << " is gone without a copy";
      }
    }

    // Whatever the crash left, keeping again completes every file.
    ASSERT_NO_THROW(keep_all(w, copy));
    for (int i = 0; i < k_files; ++i) {
      EXPECT_TRUE(read_file(w.library / "20261019" / (std::to_string(i) + ".mp3")) == originals[i]);
    }
  }
  // Most rounds must really have been cut short.
  EXPECT_GE(killed, 5);
  std::cout << killed << " of 10 keeps killed, windows " << copy_window_us << " us (copy), " << move_window_us
            << " us (move)\n";
}
