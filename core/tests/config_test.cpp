// Config::parse and Config::load: checks in their order, completed values, errors and lookups.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "morvel_core/config.hpp"
#include "support/temp_dir.hpp"

namespace config_test {

using namespace morvel_core::config;

// Config::parse gets the text directly, so this file needn't exist. The path serves for messages
// and for dir().
const std::filesystem::path k_file = "/cfg/config.toml";
// Passed in explicitly, so the expected paths don't depend on HOME.
const std::filesystem::path k_home = "/home/dj";
const std::string k_auth = "auth = { mode = \"none\" }\n";

// Name and path are quoted by toml_quote, so a test may pass quotes, backslashes or NUL bytes in
// them. The role is pasted as it is and must need no escaping. `extra` comes last, so its keys
// fall into this table; it may also open a new section.
std::string folder(std::string_view name, std::string_view role, std::string_view path, std::string_view extra = "") {
  return "[[folder]]\nname = " + toml_quote(name) + "\nrole = \"" + std::string(role) + "\"\npath = " + toml_quote(path) +
         "\n" + std::string(extra);
}

const std::string k_library = folder("Library", "library", "/m/Library");
// Shared by the cases below whose address parses correctly but isn't one the server may listen on.
const std::string k_bind_advice =
    "use 127.0.0.1 (this computer only); the tailnet helper, through tailscaled, passes phones' requests to it";

Config parse(const std::string& text) { return Config::parse(text, k_file, k_home); }

TEST(Config, CompletesAndNormalises) {
  // One text covers several sections, with values chosen so that each must change on its way into
  // the Config.
  const Config c = parse(k_auth +
                         "[server]\nbind = \"127.1.2.3:9000\"\n" +
                         folder("In", "inbox", "~/Downloads", "ignore = [\"**/*.part\"]\nsettle_seconds = 5\n") +
                         folder("B", "library", "~/Music/B") + folder("A", "library", "/m/A") +
                         "[scan]\nextensions = [\"..MP3\", \".Flac\", \"\", \"mp3\"]\n"
                         "[stream]\ntranscode_extensions = [\".AIFF\"]\ncache_max_gb = 2.5\ncache_dir = \"~/c\"\n"
                         "[rekordbox]\ndebounce_seconds = 0\nxml_path = \"~dj/x.xml\"\n"
                         "[delete]\nundo_seconds = 1000\n");
  EXPECT_EQ(c.file, k_file);
  EXPECT_EQ(c.dir(), "/cfg");
  EXPECT_EQ(c.bind.to_string(), "127.1.2.3:9000");
  ASSERT_EQ(c.folders.size(), 3u);
  EXPECT_EQ(c.folders[0].path, "/home/dj/Downloads");
  EXPECT_EQ(c.folders[0].ignore, std::vector<std::string>{"**/*.part"});
  EXPECT_TRUE(c.folders[0].ignore_set.is_match("Rel/a.mp3.part"));
  EXPECT_FALSE(c.folders[0].ignore_set.is_match("Rel/a.mp3"));
  EXPECT_EQ(c.folders[0].settle_seconds, 5u);
  // No keep_to is given. "In" is passed over as an inbox, and "B" wins over "A" because the
  // folders aren't sorted by name.
  EXPECT_EQ(c.inbox.keep_to, "B") << "the first library folder in file order";
  EXPECT_EQ(c.keep_folder().name, "B");
  // The text sets only undo_seconds in this section, so the folder is filled in. Here it lies
  // beside the keep folder, /home/dj/Music/B, and not inside it.
  EXPECT_EQ(c.delete_.folder, "/home/dj/Music/TO_DELETE");
  // 1000 is cut to the upper limit of 300 instead of being refused.
  EXPECT_EQ(c.delete_.undo_seconds, 300u);
  // All leading dots go and the letters become lower case, so "..MP3" gives "mp3". The empty entry
  // and the duplicate stay, which leaves four entries from four.
  EXPECT_EQ(c.scan.extensions, (std::vector<std::string>{"mp3", "flac", "", "mp3"}));
  EXPECT_EQ(c.stream.transcode_extensions, std::vector<std::string>{"aiff"});
  // A gigabyte is 1,000,000,000 bytes here, not 2^30, so 2.5 gives 2,500,000,000.
  EXPECT_EQ(c.stream.cache_max_bytes, 2'500'000'000u);
  EXPECT_EQ(c.stream.cache_dir, std::filesystem::path(k_home) / "c");
  // Zero is raised to the lower limit of one second.
  EXPECT_EQ(c.rekordbox.debounce_seconds, 1u);
  // "~dj" isn't the current user's home, so the path stays as written.
  EXPECT_EQ(c.rekordbox.xml_path, "~dj/x.xml");
}

TEST(Config, ClampedValues) {
  // These values are pulled into range without an error. The debounce time stops at 3600 seconds,
  // and the cache has a floor of 100,000,000 bytes: 0.05 GB would be 50,000,000 and is raised. A
  // section that is left out shows its default, 15 seconds or 10 GB.
  const struct {
    std::string section;
    std::uint64_t debounce;
    std::uint64_t cache_bytes;
  } cases[] = {
      {"[rekordbox]\ndebounce_seconds = 5000\n", 3600, 10'000'000'000u},
      {"[rekordbox]\ndebounce_seconds = 3600\n[stream]\ncache_max_gb = 0.05\n", 3600, 100'000'000u},
      {"[stream]\ncache_max_gb = -3\n", 15, 100'000'000u},
      {"[stream]\ncache_max_gb = nan\n", 15, 100'000'000u},
      {"[stream]\ncache_max_gb = inf\n", 15, UINT64_MAX},
      {"[stream]\ncache_max_gb = 1e300\n", 15, UINT64_MAX},
  };
  for (const auto& c : cases) {
    const Config cfg = parse(k_auth + k_library + c.section);
    EXPECT_EQ(cfg.rekordbox.debounce_seconds, c.debounce) << c.section;
    // NaN ends at the floor, while infinity and 1e300 end at the largest 64-bit value. The limits
    // have to be applied before the conversion, because converting a double that doesn't fit into
    // an integer is undefined in C++.
    EXPECT_EQ(cfg.stream.cache_max_bytes, c.cache_bytes) << c.section;
  }
  // A library at the root would give a delete folder beside home, but it holds every cache folder.
  try {
    parse(k_auth + folder("L", "library", "/"));
    ADD_FAILURE() << "a library at / was accepted";
  } catch (const ConfigError& e) {
    // The default cache folder is below /home/dj and so inside "/". The error names the cache
    // setting, though the text only sets the library's path.
    EXPECT_EQ(e.key(), "stream.cache_dir");
  }
  // A delete folder that is given replaces the derived one and has its "~" expanded.
  EXPECT_EQ(parse(k_auth + k_library + "[delete]\nfolder = \"~/Trash\"\n").delete_.folder, "/home/dj/Trash");
}

TEST(Config, Accepted) {
  // Many of these sit right on a limit: bitrates 32 and 512, offset 90, and a hostname of 63
  // letters. "/m/in" and "/m/inbox" share a text prefix but neither contains the other, so paths
  // must be compared by component. "A" and " A" count as different names, since spaces aren't
  // trimmed before the comparison.
  for (const std::string& text : {
           k_auth + "[server]\nbind = \"[::1]:8686\"\n" + k_library,
           k_auth + "[server]\nbind = \"127.0.0.1:0\"\n" + k_library,
           k_auth + folder("A", "library", "/m/in") + folder("B", "inbox", "/m/inbox"),
           k_auth + folder("A", "library", "/m/a") + folder(" A", "inbox", "/m/b"),
           k_auth + k_library + "[inbox]\nbatch_format = \"%Y-%m-%d\"\n",
           k_auth + k_library + "[inbox]\nbatch_format = \"%d%m%Y\"\n",
           k_auth + k_library + "[inbox]\nbatch_format = \"Batch %F\"\n",
           k_auth + k_library + "[stream]\ntranscode_bitrate_kbps = 32\n",
           k_auth + k_library + "[stream]\ntranscode_bitrate_kbps = 512\n",
           k_auth + k_library + "[tagging]\nstart_offset_percent = 90\n",
           k_auth + k_library + "[tailscale]\nhostname = \"" + std::string(63, 'a') + "\"\n",
           k_auth + k_library + "[tailscale]\nhostname = \"my-Mac-2\"\n",
       }) {
    EXPECT_NO_THROW(parse(text)) << text;
  }
}

TEST(Config, InvalidInTheirOrder) {
  const std::string lib = k_library;
  // The rows roughly follow the order of the checks, and a few hold two mistakes to pin it. A bad
  // bind is reported before a bad hostname, and two inboxes on the same path are reported as a
  // missing library, not as an overlap. The overlap message names the folders in file order and
  // shows the path as configured, trailing slash included. Strings with a NUL byte are built with
  // an explicit length, as the constructor would otherwise stop at the NUL.
  const struct {
    std::string text;
    std::string key;
    std::string message;
  } cases[] = {
      {k_auth + "[server]\nbind = \"localhost:8686\"\n" + lib, "server.bind",
       "\"localhost:8686\" is not an address like 127.0.0.1:8686"},
      {k_auth + "[server]\nbind = \"127.0.0.1\"\n" + lib, "server.bind", "\"127.0.0.1\" is not an address like 127.0.0.1:8686"},
      {k_auth + "[server]\nbind = \"127.0.0.1:65536\"\n" + lib, "server.bind",
       "\"127.0.0.1:65536\" is not an address like 127.0.0.1:8686"},
      {k_auth + "[server]\nbind = \"0.0.0.0:8686\"\n" + lib, "server.bind",
       k_bind_advice},
      {k_auth + "[server]\nbind = \"[::ffff:127.0.0.1]:8686\"\n" + lib, "server.bind",
       k_bind_advice},
      {k_auth + "[server]\nbind = \"0.0.0.0:1\"\n" + lib + "[tailscale]\nhostname = \"-x\"\n", "server.bind",
       k_bind_advice},
      {k_auth + folder("   ", "library", "/m"), "folder[0].name", "must not be empty"},
      {k_auth + lib + folder("Library", "inbox", "/x"), "folder[1].name",
       "\"Library\" is used by another folder; names must be unique"},
      {k_auth + lib + folder("In", "inbox", "/x", "ignore = [\"ok/*\", \"[abc\"]\n"), "folder[1].ignore",
       "bad glob \"[abc\": unclosed character class; missing ']'"},
      {k_auth + lib + folder("In", "inbox", "/x", "ignore = [\"a**\"]\n"), "folder[1].ignore",
       "bad glob \"a**\": invalid use of **; must be one path component"},
      {k_auth + folder("In", "inbox", "/x") + folder("In2", "inbox", "/x"), "folder",
       "add at least one [[folder]] with role = \"library\""},
      {k_auth, "folder", "add at least one [[folder]] with role = \"library\""},
      {k_auth + folder("M", "library", "~/Music") + folder("I", "inbox", "~/Music/Inbox"), "folder",
       "folders \"M\" (/home/dj/Music) and \"I\" (/home/dj/Music/Inbox) overlap; one can't sit inside another"},
      {k_auth + folder("I", "inbox", "/m/x/in/") + folder("M", "library", "/m/x"), "folder",
       "folders \"I\" (/m/x/in/) and \"M\" (/m/x) overlap; one can't sit inside another"},
      {k_auth + folder("A", "library", "/m") + folder("B", "library", "/m"), "folder",
       "folders \"A\" (/m) and \"B\" (/m) overlap; one can't sit inside another"},
      {k_auth + lib + "[inbox]\nkeep_to = \"library\"\n", "inbox.keep_to", "no [[folder]] is named \"library\""},
      {k_auth + lib + folder("In", "inbox", "/i") + "[inbox]\nkeep_to = \"In\"\n", "inbox.keep_to",
       "\"In\" is an inbox folder; it must name a library folder"},
      {k_auth + lib + "[stream]\ntranscode_bitrate_kbps = 31\n", "stream.transcode_bitrate_kbps", "must be between 32 and 512"},
      {k_auth + lib + "[stream]\ntranscode_bitrate_kbps = 513\n", "stream.transcode_bitrate_kbps", "must be between 32 and 512"},
      {k_auth + lib + "[tagging]\nstart_offset_percent = 91\n", "tagging.start_offset_percent", "must be between 0 and 90"},
      {k_auth + lib + "[tailscale]\nhostname = \"-mac\"\n", "tailscale.hostname",
       "\"-mac\" can't be a device name: use letters, digits and dashes (at most 63)"},
      {k_auth + lib + "[tailscale]\nhostname = \"mac-\"\n", "tailscale.hostname",
       "\"mac-\" can't be a device name: use letters, digits and dashes (at most 63)"},
      {k_auth + lib + "[tailscale]\nhostname = \"my_mac\"\n", "tailscale.hostname",
       "\"my_mac\" can't be a device name: use letters, digits and dashes (at most 63)"},
      {k_auth + lib + "[tailscale]\nhostname = \"\"\n", "tailscale.hostname",
       "\"\" can't be a device name: use letters, digits and dashes (at most 63)"},
      {k_auth + lib + "[tailscale]\nhostname = \"" + std::string(64, 'a') + "\"\n", "tailscale.hostname",
       "\"" + std::string(64, 'a') + "\" can't be a device name: use letters, digits and dashes (at most 63)"},
      // A NUL byte would cut a path short in every system call.
      {k_auth + folder("L", "library", std::string("/m/a\0b", 6)), "folder[0].path", "must not contain a NUL byte"},
      {k_auth + folder(std::string("L\0x", 3), "library", "/m"), "folder[0].name", "must not contain a NUL byte"},
      {k_auth + lib + "[delete]\nfolder = \"/d\\u0000x\"\n", "delete.folder", "must not contain a NUL byte"},
      {k_auth + lib + "[stream]\ncache_dir = \"/c\\u0000x\"\n", "stream.cache_dir", "must not contain a NUL byte"},
      {k_auth + lib + "[rekordbox]\nxml_path = \"/r\\u0000.xml\"\n", "rekordbox.xml_path", "must not contain a NUL byte"},
  };
  for (const auto& c : cases) {
    try {
      parse(c.text);
      ADD_FAILURE() << "accepted:\n" << c.text;
    } catch (const ConfigError& e) {
      // Invalid means that the text was read correctly but a value broke a rule; mistakes found by
      // the reader have the kind Parse.
      EXPECT_EQ(e.kind(), ConfigError::Kind::Invalid) << c.text;
      EXPECT_EQ(e.key(), c.key) << c.text;
      EXPECT_EQ(e.message(), c.message) << c.text;
      // The full text puts the file and the key in front of the message, so the message itself
      // needn't repeat them.
      EXPECT_EQ(std::string(e.what()), "/cfg/config.toml: `" + c.key + "`: " + c.message);
    }
  }
}

TEST(Config, BatchFormats) {
  // A format must fix the day, so "%Y" and "%Y-%m" fail while "%Y-%j" passes through the day of
  // the year. The result must also work as one folder name: a slash and a leading dot are refused.
  // Hours, time zones, unknown specifiers and a lone "%" at the end are refused as well.
  const struct {
    std::string format;  // TOML basic string contents
    bool ok;
  } cases[] = {
      {"%Y%m%d", true},  {"%Y-%m-%d", true}, {"%d%m%Y", true},  {"%y%m%d", true},  {"%Y-%j", true},
      {"%Y", false},     {"%Y/%m/%d", false}, {"", false},       {"%Y%m%d-%H", false}, {"%Q", false},
      {"%Y%m%", false},  {".%Y%m%d", false},  {"%Y%m%d\\u0000", false}, {"%Y%m%d%Z", false}, {"%Y-%m", false},
      {"%%", false},
  };
  for (const auto& c : cases) {
    const std::string text = k_auth + k_library + "[inbox]\nbatch_format = \"" + c.format + "\"\n";
    if (c.ok) {
      EXPECT_NO_THROW(parse(text)) << c.format;
      continue;
    }
    try {
      parse(text);
      ADD_FAILURE() << "accepted " << c.format;
    } catch (const ConfigError& e) {
      EXPECT_EQ(e.key(), "inbox.batch_format") << c.format;
      // Only this part of the message is compared, so the check doesn't depend on the text around
      // it.
      EXPECT_NE(e.message().find("must be a date format that makes a folder name, like \"%Y%m%d\""), std::string::npos);
    }
  }
}

TEST(Config, ReaderErrorsAreParseErrors) {
  // The three texts fail in different ways: a missing field, a value of the wrong type and broken
  // syntax. All must come out as the same kind of error.
  for (const std::string& text : {std::string(""), std::string("[auth]\nmode = 5\n"), std::string("[auth\n")}) {
    try {
      parse(text);
      ADD_FAILURE() << text;
    } catch (const ConfigError& e) {
      EXPECT_EQ(e.kind(), ConfigError::Kind::Parse);
      // The key stays empty even for the wrong auth.mode, so code that needs to tell these errors
      // apart must not rely on key().
      EXPECT_TRUE(e.key().empty());
      EXPECT_EQ(std::string(e.what()), "/cfg/config.toml: " + e.message());
      // rfind with position 0 tests for a prefix: the message opens with the position, like the
      // text from ReaderError::describe().
      EXPECT_EQ(e.message().rfind("TOML parse error at line ", 0), 0u) << e.message();
    }
  }
}

TEST(Config, Lookups) {
  const Config c = parse("auth = { mode = \"tailscale\", allowed_logins = [\"DJ@Example.com\"] }\n" +
                         folder("In", "inbox", "/m/in") + folder("Lib", "library", "/m/lib/"));
  // The addresses are compared, so the lookup must return a pointer into c.folders and not to a
  // copy. Such a pointer is valid only as long as the Config and its list stay unchanged.
  EXPECT_EQ(c.folder("In"), &c.folders[0]);
  // Folder names are case-sensitive, unlike the logins below.
  EXPECT_EQ(c.folder("in"), nullptr);
  EXPECT_EQ(c.folder_of("/m/in/a.mp3"), &c.folders[0]);
  // The folder's own path counts as being inside it.
  EXPECT_EQ(c.folder_of("/m/in"), &c.folders[0]);
  // The text starts with "/m/in", but "inbox" is a different component, so the file belongs to no
  // folder.
  EXPECT_EQ(c.folder_of("/m/inbox/a.mp3"), nullptr);
  // The folder was configured as "/m/lib/"; the trailing slash must not spoil the comparison.
  EXPECT_EQ(c.folder_of("/m/lib/2026/x.mp3"), &c.folders[1]);
  EXPECT_EQ(c.folder_of("/elsewhere"), nullptr);
  // Letter case is ignored on both sides: the configured login has capitals in other places.
  EXPECT_TRUE(c.is_login_allowed("dj@example.COM"));
  // Nothing is trimmed, so a trailing space makes it a different login.
  EXPECT_FALSE(c.is_login_allowed("dj@example.com "));
  EXPECT_FALSE(c.is_login_allowed("dj@exämple.com"));
  // A bare file name has an empty parent path, which dir() turns into "." so that it can be used
  // as a directory.
  EXPECT_EQ(Config::parse(k_auth + k_library, "config.toml", k_home).dir(), ".");
}

class ConfigLoad : public ::testing::Test {
 protected:
  morvel_test::TempDir tmp;
};

TEST_F(ConfigLoad, ReadsTheFileInTheDirectory) {
  // The "lib" directory is never created, so loading doesn't require the configured folders to
  // exist.
  tmp.write("config.toml", k_auth + folder("L", "library", (tmp / "lib").string()));
  const Config c = Config::load(tmp.path());
  // load() takes the directory and adds the file name itself.
  EXPECT_EQ(c.file, tmp / "config.toml");
  EXPECT_EQ(c.dir(), tmp.path());
}

TEST_F(ConfigLoad, ReadErrors) {
  // The byte 0xff can't occur in UTF-8. It stands in a comment, so no setting is affected, yet the
  // whole file is refused, and as a Read error rather than a Parse error.
  tmp.write("bad/config.toml", "auth = { mode = \"none\" }\n# \xff\n");
  // A directory bearing the file's name exists but can't be read as a file, which gives EISDIR,
  // error 21.
  std::filesystem::create_directories(tmp / "dir/config.toml");
  const struct {
    std::filesystem::path dir;
    std::string io;
  } cases[] = {
      {tmp / "missing", "No such file or directory (os error 2)"},
      {tmp / "bad", "stream did not contain valid UTF-8"},
      {tmp / "dir", "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    try {
      Config::load(c.dir);
      ADD_FAILURE() << c.dir;
    } catch (const ConfigError& e) {
      EXPECT_EQ(e.kind(), ConfigError::Kind::Read);
      EXPECT_EQ(std::string(e.what()), (c.dir / "config.toml").string() + ": can't read it: " + c.io +
                                           ". Run `morvel init` to create one, or pass --config <dir>.");
      // The error code must be set in each case, including the UTF-8 one, where the system calls
      // themselves succeed.
      EXPECT_TRUE(e.source());
      // The I/O error is nested as the cause.
      try {
        // This does nothing when no exception is nested, so control reaching the next line means
        // that the cause was lost.
        std::rethrow_if_nested(e);
        ADD_FAILURE() << "no cause";
      } catch (const std::system_error& cause) {
        // The nested exception and source() must carry the same code, so callers may use either
        // one.
        EXPECT_EQ(cause.code(), e.source());
      }
    }
  }
}

}  // namespace config_test
