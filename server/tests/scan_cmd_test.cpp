#include "cli/scan_cmd.hpp"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "cli/init_cmd.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

void age(const fs::path& p, std::chrono::seconds by) {
  const auto t = std::chrono::system_clock::now() - by;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  const timeval tv[2] = {{us / 1'000'000, us % 1'000'000}, {us / 1'000'000, us % 1'000'000}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0) << p;
}

fs::path audio(const fs::path& dir, const std::string& format, const std::string& name) {
  morvel_test::AudioSpec spec;
  spec.format = format;
  spec.name = name;
  spec.seconds = 0.3;
  return morvel_test::make_audio(dir, spec);
}

std::string scan(const morvel_test::TempDir& dir, std::optional<std::string> only = std::nullopt) {
  std::ostringstream out;
  morvel::scan(dir / "config", dir / "data", only, out);
  return out.str();
}

}  // namespace

TEST(ScanCmd, PrintsALinePerFolderWithWhatWasFound) {
  morvel_test::TempDir dir;
  fs::create_directories(dir / "Inbox");
  std::ostringstream init_out;
  morvel::init(dir / "config", {dir / "Library", dir / "Inbox", {}, false}, init_out);

  const auto good = audio(dir / "Inbox", "flac", "Release/01 Good.flac");
  const auto gone = audio(dir / "Inbox", "mp3", "Release/02 Gone.mp3");
  morvel_test::write_noise(dir / "Inbox/Release/03 Noise.mp3", 20'000);
  audio(dir / "Inbox", "mp3", "Release/04 Fresh.mp3");
  audio(dir / "Inbox", "mp3", "Release/.hidden.mp3");
  for (const auto& p : {good, gone, dir / "Inbox/Release/03 Noise.mp3"}) age(p, std::chrono::hours(1));

  EXPECT_EQ(scan(dir),
            "Inbox: 4 tracks (3 read), 1 settling, 1 ignored, 1 unreadable, 0 missing\n"
                "Library: " + (dir / "Library").string() + " doesn't exist\n");

  fs::remove(gone);
  EXPECT_EQ(scan(dir, "Inbox"), "Inbox: 3 tracks (0 read), 1 settling, 1 ignored, 0 unreadable, 1 missing\n");
  EXPECT_EQ(scan(dir, "Nope"), "");
}
