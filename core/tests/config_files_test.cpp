// The directories (home, "~", defaults, the move of the older default) and the starter file.

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "morvel_core/config.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace morvel_core::config;
namespace fs = std::filesystem;

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  // The old value is copied into a string before the change, because setenv and unsetenv may
  // invalidate the pointer that getenv returned. A null value unsets the variable, which differs
  // from setting it to "".
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // An empty optional means the variable wasn't set before, so it is unset again. A variable that
  // was set to "" comes back as "", not as unset.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ConfigDirs, ExpandTilde) {
  const fs::path home = "/Users/dj";
  // Only "~" alone or a leading "~/" stands for home. "~dj/Music" names another user's home and
  // stays as written, as do a "~" further inside, one after a space, and the empty text.
  const struct {
    const char* text;
    fs::path expected;
  } cases[] = {
      {"~", home},           {"~/", home},          {"~/Music", home / "Music"}, {"~dj/Music", "~dj/Music"},
      {"/Volumes/Music", "/Volumes/Music"}, {"", ""}, {"a/~/b", "a/~/b"},        {" ~/x", " ~/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_tilde(c.text, home), c.expected) << c.text;
}

TEST(ConfigDirs, DefaultsFollowHomeAndXdg) {
  // This one lasts for the whole test, while each block below has its own XDG_DATA_HOME, restored
  // at the closing brace before the next block sets it.
  const ScopedEnv home("HOME", "/home/dj");
  {
    // Null unsets the variable, so a value in the environment of whoever runs the tests can't
    // change the expected paths.
    const ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(home_dir(), "/home/dj");
    EXPECT_EQ(default_config_dir(), "/home/dj/.config/tavernel");
    EXPECT_EQ(default_data_dir(), "/home/dj/.local/share/tavernel");
    // The pair holds the config directory first and the data directory second.
    EXPECT_EQ(legacy_default_dirs(), std::make_pair(fs::path("/home/dj/.config/morvel"), fs::path("/home/dj/.local/share/morvel")));
  }
  {
    const ScopedEnv xdg("XDG_DATA_HOME", "/data");
    // An absolute XDG_DATA_HOME replaces the whole "/home/dj/.local/share" part, so only the last
    // component is added to it.
    EXPECT_EQ(default_data_dir(), "/data/tavernel");
    EXPECT_EQ(legacy_default_dirs().second, "/data/morvel");
  }
  {
    const ScopedEnv xdg("XDG_DATA_HOME", "relative/data");  // not absolute: ignored
    EXPECT_EQ(default_data_dir(), "/home/dj/.local/share/tavernel");
  }
}

// GoogleTest builds a new fixture object for each test, so every case starts with its own
// temporary directory and an empty message stream.
class SettleDir : public ::testing::Test {
 protected:
  morvel_test::TempDir tmp;
  std::ostringstream err;
  // This and legacy() only build paths. A test that wants one of them to exist writes a file below
  // it first.
  fs::path fresh() const { return tmp / "home/.config/tavernel"; }
  fs::path legacy() const { return tmp / "home/.config/morvel"; }
};

TEST_F(SettleDir, NeitherExists) {
  EXPECT_EQ(settle_default_dir(fresh(), legacy(), err), fresh());
  // Checking the topmost "home" also proves that no parent directory was left behind.
  EXPECT_FALSE(fs::exists(tmp / "home")) << "nothing is created";
  EXPECT_EQ(err.str(), "");
}

TEST_F(SettleDir, OnlyLegacyIsMovedWithItsContents) {
  tmp.write("home/.config/morvel/config.toml", "x");
  EXPECT_EQ(settle_default_dir(fresh(), legacy(), err), fresh());
  // The file was written only under the legacy path, so finding it here shows that the directory
  // was moved as a whole.
  EXPECT_EQ(morvel_test::read_file(fresh() / "config.toml"), "x");
  EXPECT_FALSE(fs::exists(legacy()));
  // Creating the parent when needed.
  tmp.write("data/old/db", "d");
  // Neither "data/new" nor "data/new/parent" exists yet, and a rename can't create missing
  // parents, so they must be made before the move.
  EXPECT_EQ(settle_default_dir(tmp / "data/new/parent/tavernel", tmp / "data/old", err), tmp / "data/new/parent/tavernel");
  EXPECT_TRUE(fs::exists(tmp / "data/new/parent/tavernel/db"));
  EXPECT_EQ(err.str(), "");
}

TEST_F(SettleDir, BothExistLeavesLegacyAlone) {
  tmp.write("home/.config/morvel/config.toml", "old");
  tmp.write("home/.config/tavernel/config.toml", "new");
  EXPECT_EQ(settle_default_dir(fresh(), legacy(), err), fresh());
  // The two files have different texts, so a merge or an overwrite in either direction would show
  // up here or in the next check.
  EXPECT_EQ(morvel_test::read_file(legacy() / "config.toml"), "old");
  EXPECT_EQ(morvel_test::read_file(fresh() / "config.toml"), "new");
}

TEST_F(SettleDir, FailedMoveUsesLegacyAndSaysSo) {
  tmp.write("home/.config/morvel/config.toml", "old");
  tmp.write("home/not-a-dir", "a file");  // the new directory's parent can't be made
  // The target lies below a regular file, so its parent can't be created and the move can't even
  // be tried.
  const fs::path target = tmp / "home/not-a-dir/tavernel";
  // The returned path must be one that holds the user's files, so a failed move falls back to the
  // legacy directory.
  EXPECT_EQ(settle_default_dir(target, legacy(), err), legacy());
  // Error 20 is ENOTDIR. The message names both paths in full and ends with a newline, since it
  // goes straight to the stream.
  EXPECT_EQ(err.str(), "Couldn't move " + legacy().string() + " to " + target.string() +
                           ": Not a directory (os error 20). Using it where it is.\n");
  EXPECT_EQ(morvel_test::read_file(legacy() / "config.toml"), "old");
}

TEST_F(SettleDir, FailedMoveOntoAFileUsesTheNewPath) {
  // The rename fails (a directory can't replace a file), but the new path exists after all.
  tmp.write("home/.config/morvel/config.toml", "old");
  tmp.write("home/.config/tavernel", "a file");
  // The choice after a failed rename depends on whether the new path exists, not on whether it is
  // a directory, and nothing is reported in that case.
  EXPECT_EQ(settle_default_dir(fresh(), legacy(), err), fresh());
  EXPECT_EQ(err.str(), "");
}

// getline drops the line ends, and a final newline adds no empty line: "a\nb\n" and "a\nb" both
// give two entries. That is why the layout test checks the last character separately.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(StarterConfig, LayoutWithAndWithoutInbox) {
  const std::string without = starter_config(std::nullopt, "~/Music/DJ", {});
  const auto a = lines_of(without);
  // Fatal on a mismatch, because the checks below index up to a[51].
  ASSERT_EQ(a.size(), 52u);
  EXPECT_EQ(without.back(), '\n');
  EXPECT_EQ(a[6], "allowed_logins = []");
  EXPECT_EQ(a[11], "# ---- Folders: any number; each has a unique name and a role ----");
  EXPECT_EQ(a[12], "");
  EXPECT_EQ(a[13], "[[folder]]");
  EXPECT_EQ(a[16], "path = \"~/Music/DJ\"");
  // The numbers are zero-based columns where the trailing comments start, which pins the alignment
  // of the file.
  EXPECT_EQ(a[1].find('#'), 33u);
  EXPECT_EQ(a[21].find('#'), 60u);
  EXPECT_EQ(a[35].find('#'), 37u);
  EXPECT_EQ(a[36].find('#'), 38u);
  EXPECT_EQ(a[48].find('#'), 49u);
  EXPECT_EQ(a[41].rfind("# folder = \"~/Music/TO_DELETE\"", 0), 0u);
  EXPECT_EQ(a[51].rfind("playlist_per_batch = true", 0), 0u);

  const std::string with = starter_config("~/Downloads/Torrents", "~/Music/DJ", {"a@b.c", "d@e.f"});
  const auto b = lines_of(with);
  // The inbox table adds ten lines to the 52 of the shorter form, so the library table moves from
  // index 13 to 23.
  ASSERT_EQ(b.size(), 62u);
  EXPECT_EQ(b[6], "allowed_logins = [\"a@b.c\", \"d@e.f\"]");
  EXPECT_EQ(b[12], "");
  EXPECT_EQ(b[13], "[[folder]]");
  EXPECT_EQ(b[14], "name = \"Inbox\"");
  EXPECT_EQ(b[16], "path = \"~/Downloads/Torrents\"");
  EXPECT_EQ(b[18], R"(  "**/*.part", "**/*.!qB", "**/*.!ut", "**/*.crdownload", "**/*.tmp", "**/*.download",)");
  EXPECT_EQ(b[22], "");
  EXPECT_EQ(b[23], "[[folder]]");
  EXPECT_EQ(b[24], "name = \"Library\"");
}

// The comments about the computer and its tailnet connection are true where the file is written.
TEST(StarterConfig, CommentsSpeakOfThePlatformThatWritesThem) {
  const struct {
    bool mac;
    std::string bind, logins, hostname, refusal;
  } cases[] = {
      {true, "this Mac only; the built-in Tailscale connection passes phones' requests to it",
       "# Tailscale logins that may use Tavernel from a phone. This Mac always can, no login needed.",
       "this Mac's name on your tailnet (built in; no Tailscale app needed)",
       "use 127.0.0.1 (this Mac only); Tailscale Serve proxies phones to it"},
      {false, "this computer only; the tailnet helper, through tailscaled, passes phones' requests to it",
       "# Tailscale logins that may use Tavernel from a phone. This computer always can, no login needed.",
       "this computer's name on your tailnet (through the tailscaled daemon, which must be running)",
       "use 127.0.0.1 (this computer only); the tailnet helper, through tailscaled, passes phones' requests to it"},
  };
  for (const auto& c : cases) {
    const std::string text =
        starter_config(std::string("~/Downloads"), "~/Music/DJ", {}, morvel_core::platform_words_for(c.mac));
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 62u);
    // Column 33 is where the comment on this line starts, as the layout test pins for the bind
    // line.
    EXPECT_EQ(lines[1].substr(33), "# " + c.bind);
    EXPECT_EQ(lines[5], c.logins);
    EXPECT_EQ(lines[9].substr(33), "# " + c.hostname);
    // This works both ways: the word must appear in the Mac text and must be absent everywhere in
    // the other one.
    EXPECT_EQ(text.find("Mac") != std::string::npos, c.mac) << text;
    EXPECT_EQ(Config::parse(text, "/cfg/config.toml", "/home/dj").tailscale.hostname, "tavernel");
    EXPECT_EQ(morvel_core::bind_refusal(morvel_core::platform_words_for(c.mac)), c.refusal);
  }
#if defined(__APPLE__)
  const bool running_on_a_mac = true;
#else
  const bool running_on_a_mac = false;
#endif
  // Leaving out the last argument must give the same text as passing the words of the platform the
  // test was built for.
  EXPECT_EQ(starter_config(std::nullopt, "~/Music/DJ", {}),
            starter_config(std::nullopt, "~/Music/DJ", {}, morvel_core::platform_words_for(running_on_a_mac)));
}

TEST(StarterConfig, ParsesBackToWhatWasGiven) {
  // The quote, backslash and tab must be escaped when written into a TOML string, or the text
  // would not parse back to the same login.
  const std::vector<std::string> logins = {"dj@example.com", "odd\"one\\with\ttab"};
  for (const auto& [inbox, library] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {std::nullopt, "~/Music/DJ"},
           {"~/Downloads/In", "/Volumes/Music/Lib"},
           {"/in/\"quoted\"", "C:\\music\\lib"},
           {"/in/ctl\x01\x7f", "/lib/ünïcode"},
       }) {
    // The starter text goes through the full parser, so it must pass the checks on values as well
    // as the TOML syntax. The pairs include quotes, backslashes, control characters and non-ASCII
    // letters.
    const Config c = Config::parse(starter_config(inbox, library, logins), "/cfg/config.toml", "/home/dj");
    EXPECT_EQ(c.auth.mode, AuthMode::tailscale);
    EXPECT_EQ(c.auth.allowed_logins, logins);
    EXPECT_EQ(c.keep_folder().name, "Library");
    EXPECT_EQ(c.keep_folder().path, expand_tilde(library, "/home/dj"));
    // Fatal, as folders[0] is read as the inbox below; the inbox table comes before the library
    // one.
    ASSERT_EQ(c.folders.size(), inbox ? 2u : 1u);
    if (inbox) {
      EXPECT_EQ(c.folders[0].path, expand_tilde(*inbox, "/home/dj"));
      EXPECT_EQ(c.folders[0].role, Role::inbox);
      // One name sits in a subfolder and the next at the top, so the ignore patterns must match at
      // both depths.
      EXPECT_TRUE(c.folders[0].ignore_set.is_match("Rel/track.mp3.crdownload"));
      EXPECT_TRUE(c.folders[0].ignore_set.is_match(".DS_Store"));
      EXPECT_EQ(c.folders[0].settle_seconds, 60u);
    }
    EXPECT_EQ(c.keep_folder().settle_seconds, 10u);
    EXPECT_EQ(c.inbox.batch_format, "%Y%m%d");
    EXPECT_FALSE(c.tags.album_template);
  }
}

}  // namespace
