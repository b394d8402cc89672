// The delete folder must lie apart from every configured folder: files disposed of into a scanned
// folder would come back with its next scan.

#include <gtest/gtest.h>

#include "morvel_core/config.hpp"

namespace {

using namespace morvel_core::config;

const std::string k_head = "auth = { mode = \"none\" }\n"
                           "[[folder]]\nname = \"In\"\nrole = \"inbox\"\npath = \"/m/In\"\n"
                           "[[folder]]\nname = \"Library\"\nrole = \"library\"\npath = \"/m/Library\"\n";

Config parse(const std::string& text) { return Config::parse(text, "/cfg/config.toml", "/home/dj"); }

std::string with_delete(std::string_view folder) { return k_head + "[delete]\nfolder = \"" + std::string(folder) + "\"\n"; }

TEST(ConfigDeleteFolder, InsideOrAroundAConfiguredFolderIsRefused) {
  const struct {
    std::string folder;
    std::string overlapping;  // "name (path)"
  } cases[] = {
      {"/m/In/TO_DELETE", "\"In\" (/m/In)"},
      {"/m/Library", "\"Library\" (/m/Library)"},
      {"/m/Library/", "\"Library\" (/m/Library)"},
      {"/m//Library/20261019/old", "\"Library\" (/m/Library)"},
      {"/m", "\"In\" (/m/In)"},  // around both: the first folder is named
      {"/", "\"In\" (/m/In)"},
  };
  for (const auto& c : cases) {
    try {
      parse(with_delete(c.folder));
      ADD_FAILURE() << "accepted " << c.folder;
    } catch (const ConfigError& e) {
      EXPECT_EQ(e.kind(), ConfigError::Kind::Invalid);
      EXPECT_EQ(e.key(), "delete.folder") << c.folder;
      EXPECT_EQ(e.message(), "the delete folder (" + c.folder + ") and folder " + c.overlapping +
                                 " overlap; disposed files would be scanned again, so choose a delete folder outside "
                                 "every [[folder]]");
      EXPECT_EQ(std::string(e.what()).rfind("/cfg/config.toml: `delete.folder`: the delete folder", 0), 0u);
    }
  }
}

TEST(ConfigDeleteFolder, BesideTheFoldersIsAccepted) {
  for (const std::string folder : {"/m/TO_DELETE", "/m/Library2", "/m/In-old", "~/TO_DELETE"})
    EXPECT_NO_THROW(parse(with_delete(folder))) << folder;
  EXPECT_EQ(parse(with_delete("~/Music/TO_DELETE")).delete_.folder, "/home/dj/Music/TO_DELETE");
  EXPECT_EQ(parse(k_head).delete_.folder, "/m/TO_DELETE");
}

TEST(ConfigDeleteFolder, CheckedAtTheDeleteStepOfTheOrder) {
  // A bad batch format comes first; a bad bitrate comes after the delete folder.
  try {
    parse(k_head + "[inbox]\nbatch_format = \"%Q\"\n[delete]\nfolder = \"/m/In/x\"\n");
    ADD_FAILURE();
  } catch (const ConfigError& e) {
    EXPECT_EQ(e.key(), "inbox.batch_format");
  }
  try {
    parse(k_head + "[delete]\nfolder = \"/m/In/x\"\n[stream]\ntranscode_bitrate_kbps = 1\n");
    ADD_FAILURE();
  } catch (const ConfigError& e) {
    EXPECT_EQ(e.key(), "delete.folder");
  }
}

}  // namespace
