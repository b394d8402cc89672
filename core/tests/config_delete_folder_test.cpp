// The delete folder may sit inside a scanned folder (the scanner skips it), but it must not be or hold
// a configured folder. The transcode cache's folder must lie apart from every folder of the user's.

#include <gtest/gtest.h>

#include "morvel_core/config.hpp"
#include "support/temp_dir.hpp"

namespace config_delete_folder_test {

using namespace morvel_core::config;

// The texts in this file are built by appending tables to this one. `auth` is an inline table at
// the top because a key written after the first `[[folder]]` header would belong to that folder.
// The order of the two folders matters too: where a path overlaps both, the messages name "In".
const std::string k_head = "auth = { mode = \"none\" }\n"
                           "[[folder]]\nname = \"In\"\nrole = \"inbox\"\npath = \"/m/In\"\n"
                           "[[folder]]\nname = \"Library\"\nrole = \"library\"\npath = \"/m/Library\"\n";

// The fixed arguments set what the expectations rest on: `/cfg` is the configuration folder that a
// cache must stay out of, and a leading `~` stands for `/home/dj`.
Config parse(const std::string& text) { return Config::parse(text, "/cfg/config.toml", "/home/dj"); }

// The folder goes into a quoted TOML string without escaping, so it must hold no quote or
// backslash.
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
      // Reached only when `parse` returned, so a configuration that is wrongly accepted fails here
      // instead of passing without a check.
      ADD_FAILURE() << "accepted " << c.folder;
    } catch (const ConfigError& e) {
      EXPECT_EQ(e.kind(), ConfigError::Kind::Invalid);
      EXPECT_EQ(e.key(), "delete.folder") << c.folder;
      // The message repeats the delete folder as it was written, so "/m/Library/" keeps its slash
      // and "/m//In" its double one, although the comparison sees through both.
      EXPECT_EQ(e.message(), "the delete folder (" + c.folder + ") is or holds folder " + c.overlapping +
                                 "; its files would never be scanned again, so choose a delete folder that holds no "
                                 "[[folder]]");
      // `what()` puts the file and the key in front of `message()`. Searching backwards from
      // position 0 can match only at the very start, so this is a test for a prefix.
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
  // "/m/Library2" and "/m/In-old" begin with the letters of a configured folder but are different
  // folders. Comparing the paths as plain strings, not part by part, would refuse them.
  for (const std::string folder : {"/m/TO_DELETE", "/m/Library2", "/m/In-old", "~/TO_DELETE"})
    EXPECT_NO_THROW(parse(with_delete(folder))) << folder;
  // The stored folder is the expanded one: `~` has become the home passed to `parse`.
  EXPECT_EQ(parse(with_delete("~/Music/TO_DELETE")).delete_.folder, "/home/dj/Music/TO_DELETE");
  // Without a `[delete]` table the default applies. It lies in /m next to both folders and not in
  // the home, so it passes the overlap check by itself.
  EXPECT_EQ(parse(k_head).delete_.folder, "/m/TO_DELETE");
}

// Each text holds two faults and `parse` throws at the first it meets, so the key in the error
// shows which check ran first.
TEST(ConfigDeleteFolder, CheckedAtTheDeleteStepOfTheOrder) {
  // A bad batch format comes first; a bad bitrate comes after the delete folder.
  try {
    parse(k_head + "[inbox]\nbatch_format = \"%Q\"\n[delete]\nfolder = \"/m\"\n");
    ADD_FAILURE();
  } catch (const ConfigError& e) {
    EXPECT_EQ(e.key(), "inbox.batch_format");
  }
  try {
    // /m is around both folders and so refused as a delete folder; the bitrate of 1 would be
    // refused as well, but its turn comes later.
    parse(k_head + "[delete]\nfolder = \"/m\"\n[stream]\ntranscode_bitrate_kbps = 1\n");
    ADD_FAILURE();
  } catch (const ConfigError& e) {
    EXPECT_EQ(e.key(), "delete.folder");
  }
}

TEST(ConfigCacheFolder, OverlapWithTheUsersFoldersIsRefused) {
  // Configuration in /cfg, collection file in /m/Rekordbox, delete folder /m/TO_DELETE.
  const std::string head = k_head + "[rekordbox]\nxml_path = \"/m/Rekordbox/rekordbox.xml\"\n";
  // The cases put the cache inside, on and around other folders. Two need their `..` resolved
  // first: "~/../../m/Library/c" is /home/dj/../../m/Library/c, which climbs to the root and comes
  // down in /m/Library/c.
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
      // The search starts at " and ", after the cache folder's own part of the message, so this
      // test doesn't fix how a path with `~` or `..` is shown there.
      EXPECT_NE(e.message().find(" and " + c.other + " overlap; the cache deletes files in its folder"), std::string::npos)
          << e.message();
    }
  }
  // "/cfg2" and "/m/Rekordbox2" again only share their first letters with a folder that is taken,
  // and "/m/cache" is a neighbour of the others.
  for (const std::string cache : {"/m/cache", "/cfg2/cache", "/m/Rekordbox2", "~/.cache/tavernel/transcode"})
    EXPECT_NO_THROW(parse(head + "[stream]\ncache_dir = \"" + cache + "\"\n")) << cache;
  // The defaults keep apart.
  EXPECT_NO_THROW(parse(k_head));
}

// The delete folder holds nothing in the modes that put nothing there: it may then be the home
// folder, around the configured folders and the cache.
TEST(ConfigDeleteFolder, OnlyTheFolderModeKeepsItApart) {
  // Here the folders lie under the home, at /home/dj/Music/In and /home/dj/Music/Library, so both
  // "~" and "~/Music" are around them.
  const std::string head = "auth = { mode = \"none\" }\n"
                           "[[folder]]\nname = \"In\"\nrole = \"inbox\"\npath = \"~/Music/In\"\n"
                           "[[folder]]\nname = \"Library\"\nrole = \"library\"\npath = \"~/Music/Library\"\n";
  for (const std::string mode : {"folder", "trash", "permanent"}) {
    for (const std::string folder : {"~", "~/.cache", "~/Music"}) {
      const std::string text = head + "[delete]\nmode = \"" + mode + "\"\nfolder = \"" + folder + "\"\n";
      // In the other two modes the same three folders must load, overlaps included.
      if (mode != "folder") {
        EXPECT_NO_THROW(parse(text)) << mode << " " << folder;
        continue;
      }
      try {
        parse(text);
        ADD_FAILURE() << "accepted " << folder;
      } catch (const ConfigError& e) {
        // "~/.cache" holds no configured folder, so it passes the delete folder's check and fails
        // at the later one for the cache, whose default place is inside it. "~" is around both the
        // folders and the cache, and the delete check comes first.
        EXPECT_EQ(e.key(), folder == "~/.cache" ? "stream.cache_dir" : "delete.folder") << e.what();
      }
    }
  }
}

// Paths are compared where they really lie: a folder reached through a link overlaps the folder it
// leads into, and the message names the link and where it led.
TEST(ConfigPaths, ALinkIntoAnotherFolderOverlapsIt) {
  morvel_test::TempDir tmp;
  // The temporary directory may itself be reached through a link. Without `canonical` that link
  // would turn up in the messages compared below.
  const auto t = std::filesystem::canonical(tmp.path());
  const std::string T = t.string();
  for (const auto* dir : {"Music/In", "Music/Library/20261019", "Elsewhere", "cfg", "Rekordbox"})
    std::filesystem::create_directories(t / dir);
  std::filesystem::create_directory_symlink(t / "Music/Library/20261019", t / "cache");
  std::filesystem::create_directory_symlink(t / "Music", t / "music-link");
  // A relative target is read from the folder the link is in, so this leads to Music/Library under
  // `t`; the message must still give the full path.
  std::filesystem::create_directory_symlink("Music/Library", t / "library-link");  // relative
  std::filesystem::create_directory_symlink(t / "cfg", t / "cfg-link");
  std::filesystem::create_directory_symlink(t / "Rekordbox", t / "rb-link");
  std::filesystem::create_directory_symlink(t / "Elsewhere", t / "elsewhere-link");
  const std::string head = "auth = { mode = \"none\" }\n"
                           "[[folder]]\nname = \"In\"\nrole = \"inbox\"\npath = \"" + T + "/Music/In\"\n"
                           "[[folder]]\nname = \"Library\"\nrole = \"library\"\npath = \"" + T + "/Music/Library\"\n"
                           "[rekordbox]\nxml_path = \"" + T + "/Rekordbox/rekordbox.xml\"\n";
  const auto cache = [&](const std::string& dir) { return head + "[stream]\ncache_dir = \"" + dir + "\"\n"; };
  const std::string library = "folder \"Library\" (" + T + "/Music/Library)";
  const std::string apart = "; the cache deletes files in its folder, so give it a folder of its own";
  // Two wordings are covered: "a link to" when the path itself is the link, and "which is ...
  // through the link" when the link is further up, as in music-link/Library/x.
  const struct {
    std::string text, key, message;
  } refused[] = {
      {cache(T + "/cache"), "stream.cache_dir",
       "the cache folder (" + T + "/cache, a link to " + T + "/Music/Library/20261019) and " + library + " overlap" + apart},
      {cache(T + "/music-link/Library/x"), "stream.cache_dir",
       "the cache folder (" + T + "/music-link/Library/x, which is " + T + "/Music/Library/x through the link " + T +
           "/music-link to " + T + "/Music) and " + library + " overlap" + apart},
      {cache(T + "/cfg-link/transcode"), "stream.cache_dir",
       "the cache folder (" + T + "/cfg-link/transcode, which is " + T + "/cfg/transcode through the link " + T +
           "/cfg-link to " + T + "/cfg) and the configuration folder (" + T + "/cfg) overlap" + apart},
      {cache(T + "/rb-link"), "stream.cache_dir",
       "the cache folder (" + T + "/rb-link, a link to " + T + "/Rekordbox) and the collection file's folder (" + T +
           "/Rekordbox) overlap" + apart},
      {head + "[[folder]]\nname = \"Old\"\nrole = \"library\"\npath = \"" + T + "/library-link\"\n", "folder",
       "folders \"Library\" (" + T + "/Music/Library) and \"Old\" (" + T + "/library-link, a link to " + T +
           "/Music/Library) overlap; one can't sit inside another"},
      {head + "[delete]\nfolder = \"" + T + "/music-link\"\n", "delete.folder",
       "the delete folder (" + T + "/music-link, a link to " + T + "/Music) is or holds folder \"In\" (" + T +
           "/Music/In); its files would never be scanned again, so choose a delete folder that holds no [[folder]]"},
  };
  for (const auto& c : refused) {
    try {
      // The configuration file's path has to lie in the temporary tree for the cfg-link case, so
      // the `parse` helper with its fixed /cfg can't be used. The file is never created, as the
      // text is passed in.
      Config::parse(c.text, t / "cfg/config.toml", "/home/dj");
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const ConfigError& e) {
      EXPECT_EQ(e.key(), c.key) << e.what();
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // A link on the way is no fault in itself: this one leads to Elsewhere/transcode, which overlaps
  // nothing, though that last folder doesn't exist yet.
  EXPECT_NO_THROW(Config::parse(cache(T + "/elsewhere-link/transcode"), t / "cfg/config.toml", "/home/dj"));
}

}  // namespace config_delete_folder_test
