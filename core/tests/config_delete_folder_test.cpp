// The delete folder may sit inside a scanned folder (the scanner skips it), but it must not be or hold
// a configured folder. The transcode cache's folder must lie apart from every folder of the user's.

#include <gtest/gtest.h>

#include "morvel_core/config.hpp"

namespace config_delete_folder_test {

using namespace morvel_core::config;

const std::string k_head = "auth = { mode = \"none\" }\n"
                           "[[folder]]\nname = \"In\"\nrole = \"inbox\"\npath = \"/m/In\"\n"
                           "[[folder]]\nname = \"Library\"\nrole = \"library\"\npath = \"/m/Library\"\n";

Config parse(const std::string& text) { return Config::parse(text, "/cfg/config.toml", "/home/dj"); }

std::string with_delete(std::string_view folder) { return k_head + "[delete]\nfolder = \"" + std::string(folder) + "\"\n"; }

TEST(ConfigDeleteFolder, AConfiguredFolderOrOneAroundItIsRefused) {
  const struct {
    std::string folder;
    std::string overlapping;  // "name (path)"
  } cases[] = {
      {"/m/Library", "\"Library\" (/m/Library)"},
      {"/m/Library/", "\"Library\" (/m/Library)"},
      {"/m//In", "\"In\" (/m/In)"},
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
      EXPECT_EQ(e.message(), "the delete folder (" + c.folder + ") is or holds folder " + c.overlapping +
                                 "; its files would never be scanned again, so choose a delete folder that holds no "
                                 "[[folder]]");
      EXPECT_EQ(std::string(e.what()).rfind("/cfg/config.toml: `delete.folder`: the delete folder", 0), 0u);
    }
  }
}

TEST(ConfigDeleteFolder, InsideAScannedFolderIsAccepted) {
  // A DJ's layout with TO_DELETE inside the Library loads; the scanner leaves that folder out.
  for (const std::string folder : {"/m/In/TO_DELETE", "/m/Library/TO_DELETE", "/m//Library/20261019/old"})
    EXPECT_EQ(parse(with_delete(folder)).delete_.folder, folder);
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
    parse(k_head + "[inbox]\nbatch_format = \"%Q\"\n[delete]\nfolder = \"/m\"\n");
    ADD_FAILURE();
  } catch (const ConfigError& e) {
    EXPECT_EQ(e.key(), "inbox.batch_format");
  }
  try {
    parse(k_head + "[delete]\nfolder = \"/m\"\n[stream]\ntranscode_bitrate_kbps = 1\n");
    ADD_FAILURE();
  } catch (const ConfigError& e) {
    EXPECT_EQ(e.key(), "delete.folder");
  }
}

TEST(ConfigCacheFolder, OverlapWithTheUsersFoldersIsRefused) {
  // Configuration in /cfg, collection file in /m/Rekordbox, delete folder /m/TO_DELETE.
  const std::string head = k_head + "[rekordbox]\nxml_path = \"/m/Rekordbox/rekordbox.xml\"\n";
  const struct {
    std::string cache;
    std::string other;  // what the message names, with its path
  } refused[] = {
      {"/m/Library/.cache", "folder \"Library\" (/m/Library)"},
      {"/m/In", "folder \"In\" (/m/In)"},
      {"/m", "folder \"In\" (/m/In)"},
      {"/m/TO_DELETE/cache", "the delete folder (/m/TO_DELETE)"},
      {"/cfg", "the configuration folder (/cfg)"},
      {"/cfg/transcode", "the configuration folder (/cfg)"},
      {"/m/Rekordbox", "the collection file's folder (/m/Rekordbox)"},
      {"/m/Rekordbox/../Rekordbox/x", "the collection file's folder (/m/Rekordbox)"},
      {"~/../../m/Library/c", "folder \"Library\" (/m/Library)"},
  };
  for (const auto& c : refused) {
    try {
      parse(head + "[stream]\ncache_dir = \"" + c.cache + "\"\n");
      ADD_FAILURE() << "accepted " << c.cache;
    } catch (const ConfigError& e) {
      EXPECT_EQ(e.key(), "stream.cache_dir") << c.cache;
      EXPECT_NE(e.message().find(" and " + c.other + " overlap; the cache deletes files in its folder"), std::string::npos)
          << e.message();
    }
  }
  for (const std::string cache : {"/m/cache", "/cfg2/cache", "/m/Rekordbox2", "~/.cache/tavernel/transcode"})
    EXPECT_NO_THROW(parse(head + "[stream]\ncache_dir = \"" + cache + "\"\n")) << cache;
  // The defaults keep apart.
  EXPECT_NO_THROW(parse(k_head));
}

}  // namespace config_delete_folder_test
