// Choosing a release folder's cover image.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvel_core/covers.hpp"
#include "support/temp_dir.hpp"

namespace covers_test {

using morvel_core::covers::find_cover_image;

// Builds small release trees on disk and checks which file find_cover_image picks. The table test
// writes the files of each case into a fresh temporary folder, searches its R folder and compares
// the result with the wanted path. The files hold nothing but the letter x, so the choice can only
// rest on names, depth and byte counts. A second test covers a missing folder and symbolic links.
struct File {
  std::string path;
  std::size_t size;
};

struct Case {
  const char* what;
  std::vector<File> files;
  // The path starts with R/ because the test joins it to the temporary folder; nullopt means that
  // no file may be chosen.
  std::optional<std::string> want;  // relative to the release folder
};

TEST(Covers, PicksTheLikeliestFrontCover) {
  // An x.mp3 beside a single subfolder keeps R from counting as a lone folder. With
  // R/A/B/C/D/E/F/cover.jpg three descents end at R/A/B/C, which leaves the cover four levels down
  // and unseen; a fourth descent would bring it within the three that are searched.
  const std::vector<Case> cases{
      {"a cover beats deeper fronts and larger plain images",
       {{"R/Art/front.jpg", 900}, {"R/large-image.png", 5000}, {"R/cover.jpg", 100}}, "R/cover.jpg"},
      {"secondary images only: the larger at equal depth",
       {{"R/back.jpg", 300}, {"R/disc.jpg", 400}, {"R/a.mp3", 10}}, "R/disc.jpg"},
      {"secondary images only: the shallower", {{"R/x/back.jpg", 900}, {"R/disc.jpg", 200}, {"R/a.mp3", 1}}, "R/disc.jpg"},
      {"a deep plain image beats a shallow secondary one",
       {{"R/tray.jpg", 9000}, {"R/a/b/img.png", 150}, {"R/x.mp3", 1}}, "R/a/b/img.png"},
      {"plain images: the largest", {{"R/a.jpg", 150}, {"R/b.jpeg", 250}, {"R/c.PNG", 200}, {"R/x.mp3", 1}}, "R/b.jpeg"},
      {"scans, hidden files and tiny covers are passed over",
       {{"R/Scans/front.jpg", 900}, {"R/artwork scans/cover.jpg", 900}, {"R/.hidden.jpg", 900},
        {"R/.git/cover.jpg", 900}, {"R/cover.jpg", 99}, {"R/z.jpg", 100}, {"R/a.mp3", 1}},
       "R/z.jpg"},
      {"upper-case names count; \"back cover\" is a cover",
       {{"R/back cover.jpg", 120}, {"R/COVER.JPG", 110}, {"R/plain.jpg", 5000}, {"R/a.mp3", 1}}, "R/back cover.jpg"},
      {"folder.jpg is a front cover, folderx.jpg is not",
       {{"R/folderx.jpg", 900}, {"R/Folder.jpg", 100}, {"R/a.mp3", 1}}, "R/Folder.jpg"},
      {"lone folders are descended, at most three",
       {{"R/.DS_Store", 5}, {"R/A/B/C/D/cover.jpg", 500}, {"R/A/B/C/D/E/F/G/front.jpg", 500}}, "R/A/B/C/D/cover.jpg"},
      {"no fourth lone folder is descended", {{"R/A/B/C/D/E/F/cover.jpg", 500}}, std::nullopt},
      {"files deeper than three levels are not seen",
       {{"R/a/b/c/cover.jpg", 500}, {"R/x.mp3", 1}}, std::nullopt},
      {"not images", {{"R/cover.gif", 500}, {"R/cover.jpg.txt", 500}, {"R/x.mp3", 1}}, std::nullopt},
      {"on a full tie the first one the walk meets stays", {{"R/only.jpg", 300}, {"R/x.mp3", 1}}, "R/only.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    morvel_test::TempDir dir;
    // The size is part of the case: a cover.jpg of 99 bytes loses to a z.jpg of 100.
    for (const auto& f : c.files) dir.write(f.path, std::string(f.size, 'x'));
    const auto got = find_cover_image(dir / "R");
    if (!c.want) {
      EXPECT_EQ(got, std::nullopt);
    } else {
      EXPECT_EQ(got, std::optional(dir / *c.want));
    }
  }
}

TEST(Covers, MissingFoldersAndSymlinksGiveNothing) {
  morvel_test::TempDir dir;
  EXPECT_EQ(find_cover_image(dir / "nope"), std::nullopt);
  dir.write("elsewhere/cover.jpg", std::string(500, 'x'));
  dir.write("R/a.mp3", "x");
  std::filesystem::create_symlink(dir / "elsewhere" / "cover.jpg", dir / "R" / "cover.jpg");
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "R" / "linked");
  EXPECT_EQ(find_cover_image(dir / "R"), std::nullopt);
  // The release folder itself may be a link.
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "link");
  // The result keeps the link's own name in its path and is not resolved to the elsewhere folder.
  EXPECT_EQ(find_cover_image(dir / "link"), std::optional(dir / "link" / "cover.jpg"));
}

}  // namespace covers_test
