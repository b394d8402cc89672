// The temporary files of interrupted writes, removed at start-up by their exact names; files that
// only resemble them stay.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "morvel_core/curation.hpp"
#include "morvel_core/leftovers.hpp"
#include "support/temp_dir.hpp"
#include "support/track_rows.hpp"

namespace {

namespace fs = std::filesystem;
namespace curation = morvel_core::curation;
using morvel_core::leftovers::is_art_temporary;
using morvel_core::leftovers::remove_leftovers;

constexpr std::string_view k_id = "0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";

TEST(Leftovers, ArtTemporariesAreKnownByTheirExactName) {
  const std::string id(k_id);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"." + id + ".jpg.morvel-tmp", true},
      {"." + id + ".png.morvel-tmp", true},
      {"." + id + ".jpeg.morvel-tmp", true},
      {id + ".jpg", false},                            // the picture itself
      {id + ".jpg.morvel-tmp", false},                 // not hidden
      {"." + id + ".jpg.morvel-tmp.bak", false},
      {"." + id + ".morvel-tmp", false},               // no extension
      {"." + id + ".JPG.morvel-tmp", false},           // extensions are stored in lower case
      {"." + id + "..morvel-tmp", false},
      {".0F8E2C1A-3B4D-4E5F-8A9B-0C1D2E3F4A5B.jpg.morvel-tmp", false},
      {".0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5.jpg.morvel-tmp", false},  // 35 characters
      {".notes.txt.morvel-tmp", false},
      {".morvel-tmp", false},
      {"", false},
  };
  for (const auto& [name, temporary] : cases) EXPECT_EQ(is_art_temporary(name), temporary) << name;
}

TEST(Leftovers, StartUpRemovesOnlyTheSystemsOwnTemporaries) {
  morvel_test::TempDir dir;
  const fs::path config = dir / "config";
  const fs::path data = dir / "data";
  const fs::path library = dir / "Library" / "20261019";
  auto conn = morvel_test::memory_db();
  // A tag write cut off before its record, one recorded, one never noted.
  for (const std::string name : {"cut.mp3", "done.mp3", "plain.mp3"}) {
    dir.write("Library/20261019/" + name, "audio");
    morvel_test::insert(conn, morvel_test::track(name, (library / name).string()));
  }
  curation::note_tag_write(conn, "cut.mp3", 100);
  curation::record_tag_write(conn, "done.mp3", std::nullopt, std::nullopt, 100, curation::note_tag_write(conn, "done.mp3", 100));

  const std::string id(k_id);
  const std::vector<std::pair<std::string, bool>> files = {
      {"config/taxonomy.toml.morvel-tmp", true},
      {"config/taxonomy.toml", false},
      {"config/config.toml.morvel-tmp", false},  // `settings set` may be writing it beside a server
      {"config/other.toml.morvel-tmp", false},
      {"data/art/." + id + ".jpg.morvel-tmp", true},
      {"data/art/" + id + ".jpg", false},
      {"data/art/.notes.morvel-tmp", false},
      {"data/covers/." + id + ".jpg.morvel-tmp", false},
      {"Library/20261019/.cut.mp3.morvel-tmp", true},
      {"Library/20261019/.done.mp3.morvel-tmp", false},
      {"Library/20261019/.plain.mp3.morvel-tmp", false},
      {"Library/20261019/.other.mp3.morvel-tmp", false},
      {"Library/20261019/cut.mp3.morvel-tmp", false},
  };
  for (const auto& [rel, removed] : files) dir.write(rel, "x");
  // A folder by a temporary's name is no temporary file.
  fs::create_directories(data / "art" / ("." + id + ".png.morvel-tmp"));

  EXPECT_EQ(remove_leftovers(conn, config, data), 3u);

  for (const auto& [rel, removed] : files) EXPECT_EQ(fs::exists(dir / rel), !removed) << rel;
  EXPECT_TRUE(fs::is_directory(data / "art" / ("." + id + ".png.morvel-tmp")));
  for (const std::string name : {"cut.mp3", "done.mp3", "plain.mp3"}) EXPECT_TRUE(fs::exists(library / name));
  // Nothing left to remove: a second start removes nothing.
  EXPECT_EQ(remove_leftovers(conn, config, data), 0u);
}

}  // namespace
