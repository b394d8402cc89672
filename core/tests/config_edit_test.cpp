/*
 * Checks the functions that edit a configuration as text, write it to disk, show it as a settings
 * view and read a settings update from JSON. Most tests build a small TOML text, derive the
 * expected text from it with `replaced` and compare the whole, so a lost comment or a changed
 * space fails too. The edits take a text and return a text; `edit_file` ties them to a file by
 * handing its content to an edit and writing what comes back. Refusals arrive as `ConfigError` for
 * the configuration and `UpdateReadError` for the JSON.
 */
#include "morvel_core/config_edit.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include <sys/stat.h>
#include <unistd.h>
#include <thread>

#include "support/temp_dir.hpp"

namespace ce = morvel_core::config_edit;
using morvel_core::config::ConfigError;
using morvel_core::config::starter_config;

namespace config_edit_test {

// The edits get their text as an argument, so this path serves as the name of the configuration
// and its content is not what they work on.
const std::filesystem::path file = "/conf/config.toml";
const std::filesystem::path home = "/home/dj";

// Replaces the first match only. When `from` is missing the test fails, so an expected text can't
// silently equal the input because a search string went stale. In a chain of calls each one
// searches the text the one before it returned.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The empty line in front separates this table from whatever comes before it.
const std::string library = "\n[[folder]]\nname = \"Library\"\nrole = \"library\"\npath = \"/music/lib\"\n";

// A small valid file with these lines in its [auth] table, and more tables after it.
std::string with_auth(std::string_view auth_lines, std::string_view more = "") {
  // `auth_lines` must end with a line break, and `more` must open a table of its own: a bare key
  // there would land in the Library folder's table.
  return "[server]\nbind = \"127.0.0.1:8686\"\n\n[auth]\nmode = \"tailscale\"\n" + std::string(auth_lines) + library +
         std::string(more);
}

// The comments above tables and behind values, the `ignore` list and `settle_seconds` are what an
// update doesn't mention and an edit must carry over.
const std::string two_folders = R"(# my settings
[server]
bind = "127.0.0.1:9000"  # moved

[auth]
mode = "tailscale"
allowed_logins = ["a@x.y"]

# the inbox
[[folder]]
name = "Inbox"
role = "inbox"
path = "/music/in"
ignore = ["**/*.part"]
settle_seconds = 30

# the library
[[folder]]
name = "Library"
role = "library"
path = "/music/lib"

[inbox]
keep_to = "Library"  # kept tracks
)";

// `original` is the name that the folder's table has in the file now and is how the table is
// found; without it the folder is a new one.
ce::FolderUpdate folder(std::optional<std::string> original, std::string name, std::string role, std::string path,
                        std::optional<std::uint64_t> settle = std::nullopt) {
  return {std::move(original), std::move(name), std::move(role), std::move(path), settle};
}

// The update that leaves `two_folders` as it is.
ce::SettingsUpdate same_update() {
  // A member left at `nullopt` asks for no change, so bind, keep_to and the Inbox's settle_seconds
  // of 30 stay. The logins are a plain list with no such state and have to be repeated.
  return {{folder("Inbox", "Inbox", "inbox", "/music/in"), folder("Library", "Library", "library", "/music/lib")},
          std::nullopt,
          {"a@x.y"},
          std::nullopt,
          std::nullopt};
}

// Hands the error back so that a test can look at its kind, key and message. An exception of
// another type passes through and fails the test.
template <typename Fn>
ConfigError config_error(Fn&& fn) {
  try {
    fn();
  } catch (const ConfigError& e) {
    return e;
  }
  ADD_FAILURE() << "no ConfigError";
  // The test has already failed here; this value just lets the caller's remaining checks run.
  return ConfigError::parse(file, "none");
}

TEST(ConfigEditAddLogin, StarterFileGetsTheLoginBetweenItsBrackets) {
  const std::string starter = starter_config(std::string("~/Downloads"), "~/Music/Library", {});
  // Comparing with the whole starter text shows that its other lines and comments stay as they
  // were.
  EXPECT_EQ(ce::add_login(starter, "dj@example.com", file, home),
            replaced(starter, "allowed_logins = []", "allowed_logins = [\"dj@example.com\"]"));
}

TEST(ConfigEditAddLogin, RewritesTheArrayOnOneLine) {
  const struct {
    std::string auth;
    std::string login;
    std::string expected;
  } cases[] = {
      // Already there in another letter case: the line stays exactly as written.
      {"allowed_logins = ['DJ@Example.com', \"b@x.y\"]  # who\n", "dj@example.COM",
       "allowed_logins = ['DJ@Example.com', \"b@x.y\"]  # who\n"},
      // Several lines and a trailing comma: one line; the comment after the bracket stays.
      {"allowed_logins = [\n  \"a@x.y\", # first\n  \"b@x.y\",\n] # logins\n", "c@x.y",
       "allowed_logins = [\"a@x.y\", \"b@x.y\", \"c@x.y\"] # logins\n"},
      // A string instead of an array; elements that are not strings are dropped.
      {"allowed_logins = \"a@x.y\"\n", "c@x.y", "allowed_logins = [\"c@x.y\"]\n"},
      {"allowed_logins = [1, \"a@x.y\"]\n", "c@x.y", "allowed_logins = [\"a@x.y\", \"c@x.y\"]\n"},
      // No key: added as the last key of the table; a login is taken as it is.
      {"", " Odd\"Login ", "allowed_logins = [\" Odd\\\"Login \"]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth);
    // Input and expectation share the same surroundings, so anything changed outside the [auth]
    // lines shows up as a difference.
    EXPECT_EQ(ce::add_login(with_auth(c.auth), c.login, file, home), with_auth(c.expected));
  }
}

// The refusals come from different stages: reading the TOML, finding a table that can be edited,
// validating the configuration and checking the login itself.
TEST(ConfigEditAddLogin, RefusesTextsItCannotEdit) {
  const auto syntax = config_error([] { ce::add_login("[auth\n", "a@x.y", file, home); });
  EXPECT_EQ(syntax.kind(), ConfigError::Kind::Parse);
  EXPECT_THAT(syntax.message(), testing::HasSubstr("line 1"));

  // This is valid TOML, but `auth` is an inline table and has no `[auth]` section to put a line
  // in, so the edit refuses it and names the key.
  const auto inline_auth = config_error([] { ce::add_login("auth = { mode = \"none\" }\n" + library, "a@x.y", file, home); });
  EXPECT_EQ(inline_auth.kind(), ConfigError::Kind::Invalid);
  EXPECT_EQ(inline_auth.key(), "auth");

  // Valid TOML, but its keep folder names no library folder: the validation's error.
  const auto invalid = config_error([] { ce::add_login(with_auth("", "[inbox]\nkeep_to = \"Nope\"\n"), "a@x.y", file, home); });
  EXPECT_EQ(invalid.kind(), ConfigError::Kind::Invalid);
  EXPECT_EQ(invalid.key(), "inbox.keep_to");

  // The byte 0xFF can't occur in UTF-8, and a TOML file must be UTF-8, so writing this login would
  // leave a file that can't be read again.
  const auto not_utf8 = config_error([] { ce::add_login(with_auth(""), "a\xff", file, home); });
  EXPECT_EQ(not_utf8.kind(), ConfigError::Kind::Invalid);
  EXPECT_EQ(not_utf8.key(), "auth.allowed_logins");
}

TEST(ConfigEditHostname, OldDefaultNameBecomesTheNewOneWithItsCommentInPlace) {
  // The new name is two letters longer, so the gap before the comment shrinks from six spaces to
  // four and the comment keeps its column. The old name is replaced inside the comment as well.
  const std::string before = with_auth("", "\n[tailscale]\nhostname = \"morvel\"      # reach it at morvel.<tailnet> or morvel.tail1.ts.net\n");
  const std::string after = with_auth("", "\n[tailscale]\nhostname = \"tavernel\"    # reach it at tavernel.<tailnet> or tavernel.tail1.ts.net\n");
  EXPECT_EQ(ce::rename_old_hostname(before, file, home), after);
  // With a single space there is nothing to take away: the space stays and the comment moves right
  // by two.
  EXPECT_EQ(ce::rename_old_hostname(with_auth("", "[tailscale]\nhostname=\"morvel\" # x\n"), file, home),
            with_auth("", "[tailscale]\nhostname=\"tavernel\" # x\n"));
  EXPECT_EQ(ce::rename_old_hostname(with_auth("", "[tailscale]\nhostname = \"morvel\"\n"), file, home),
            with_auth("", "[tailscale]\nhostname = \"tavernel\"\n"));
}

// `nullopt` means there is nothing to write. The match is exact, so "Morvel" with a capital is not
// the old name, and a value that isn't a string is left as it is.
TEST(ConfigEditHostname, NothingToChange) {
  for (const std::string tailscale : {"[tailscale]\nhostname = \"Morvel\"\n", "[tailscale]\nhostname = \"tavernel\"\n",
                                      "", "[tailscale]\n", "[tailscale]\nhostname = 5\n"}) {
    SCOPED_TRACE(tailscale);
    EXPECT_EQ(ce::rename_old_hostname(with_auth("", tailscale), file, home), std::nullopt);
  }
  // An inline table is passed over here without an error, whereas `add_login` refuses one.
  EXPECT_EQ(ce::rename_old_hostname("tailscale = { hostname = \"morvel\" }\n" + with_auth(""), file, home), std::nullopt);
  EXPECT_EQ(config_error([] { ce::rename_old_hostname("x = ", file, home); }).kind(), ConfigError::Kind::Parse);
  // Valid TOML, but no library folder: the validation's error and no text.
  const std::string inbox_only =
      "[auth]\nmode = \"tailscale\"\n[tailscale]\nhostname = \"morvel\"\n[[folder]]\nname = \"I\"\nrole = \"inbox\"\npath = \"/i\"\n";
  EXPECT_EQ(config_error([&] { ce::rename_old_hostname(inbox_only, file, home); }).kind(), ConfigError::Kind::Invalid);
}

TEST(ConfigEditWrite, CreatesTheFolderAndLeavesNoTemporaryFile) {
  morvel_test::TempDir dir;
  const auto path = dir / "new" / "deeper" / "config.toml";
  // Neither "new" nor "deeper" exists yet, so the write has to create both; the second write then
  // replaces a file that is there.
  ce::write(path, "a = 1\n");
  EXPECT_EQ(morvel_test::read_file(path), "a = 1\n");
  ce::write(path, "a = 2\n");
  EXPECT_EQ(morvel_test::read_file(path), "a = 2\n");
  // The temporary name is the whole file name with a suffix, in the same folder and therefore
  // beside the file it belongs to.
  EXPECT_EQ(ce::temporary_sibling(path), dir / "new" / "deeper" / "config.toml.morvel-tmp");
  EXPECT_FALSE(std::filesystem::exists(ce::temporary_sibling(path)));

  // A folder where the file should be: the write fails and the old file stays.
  std::filesystem::create_directories(dir / "blocked" / "config.toml");
  // The failure comes out as the system's error and not as a `ConfigError`, since nothing is wrong
  // with the text.
  EXPECT_THROW(ce::write(dir / "blocked" / "config.toml", "x"), std::system_error);
}

TEST(ConfigEditWrite, ALinkedFileIsWrittenThroughKeepingItsMode) {
  // config.toml a symbolic link into a synced folder, private to its owner, with a temporary file
  // an interrupted write left beside it.
  morvel_test::TempDir dir;
  const auto target = dir.write("sync/config.toml", "a = 1\n");
  // Owner read and write is 0600, narrower than what a new file usually gets, so a write that
  // forgot to carry the mode over would be noticed.
  std::filesystem::permissions(target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // This takes the very name the write needs for its own temporary file. The write must cope with
  // the leftover, and its old content must not end up in the result.
  dir.write("sync/config.toml.morvel-tmp", "stale");
  const auto link = dir / "conf/config.toml";
  std::filesystem::create_directories(link.parent_path());
  // The target is relative to the folder of the link, so it leads from conf up and into sync.
  std::filesystem::create_symlink("../sync/config.toml", link);

  ce::edit_file(link, [](const auto& current) { return *current + "b = 2\n"; });

  // Replacing the path itself would turn the link into a plain file and leave the synced file with
  // the old text. The link and the file it leads to are therefore checked separately.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(morvel_test::read_file(target), "a = 1\nb = 2\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the bits for the file's type and keeps the permissions with the set-id and
  // sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_FALSE(std::filesystem::exists(dir / "sync/config.toml.morvel-tmp"));
  // Beside the link there must be no leftover either.
  EXPECT_FALSE(std::filesystem::exists(ce::temporary_sibling(link)));
}

TEST(ConfigEditWrite, ConcurrentWritersLoseNoChange) {
  morvel_test::TempDir dir;
  const auto path = dir / "config.toml";
  // The file has to exist before the threads start, because their edit dereferences the current
  // text without checking it.
  ce::write(path, with_auth("allowed_logins = []  # kept\n"));
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value, as the loop changes it while the threads run. The references stay
    // valid because the threads are joined before those variables go.
    writers.emplace_back([&, i] {
      // Reading, editing and writing must happen as one step. If two threads read the same text,
      // the one that writes last would drop the other's login.
      ce::edit_file(path, [&](const std::optional<std::string>& current) {
        return ce::add_login(*current, "user" + std::to_string(i) + "@x.y", path, home);
      });
    });
  }
  for (auto& t : writers) t.join();
  const std::string text = morvel_test::read_file(path);
  // The order in which the threads get their turn is open, so each login is looked for by itself.
  for (int i = 0; i < 8; ++i) EXPECT_THAT(text, testing::HasSubstr("\"user" + std::to_string(i) + "@x.y\""));
  EXPECT_THAT(text, testing::HasSubstr("]  # kept\n"));

  // An edit that refuses writes nothing; a missing file reaches the edit as nothing.
  EXPECT_THROW(ce::edit_file(path, [](const auto&) -> std::optional<std::string> { throw ConfigError::parse(file, "no"); }),
               ConfigError);
  // The edit threw before there was a new text, so the file must be exactly what it was.
  EXPECT_EQ(morvel_test::read_file(path), text);
  // An edit that returns nothing makes `edit_file` return nothing too, and no file is created.
  EXPECT_EQ(ce::edit_file(dir / "none.toml", [](const auto& current) {
              EXPECT_FALSE(current);
              return std::optional<std::string>();
            }),
            std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir / "none.toml"));
}

TEST(SettingsView, WithoutTextEmptyTextAndNonToml) {
  // No text at all is a state without an error, showing the defaults. An empty text, further down,
  // counts as an existing file and carries an error.
  const auto none = ce::view(std::nullopt, file, home);
  EXPECT_FALSE(none.exists);
  EXPECT_EQ(ce::to_json(none),
            R"({"allowed_logins":[],"bind":"127.0.0.1:8686","config_file":"/conf/config.toml","error":null,)"
            R"("exists":false,"folders":[],"keep_to":null})");

  const auto empty = ce::view(std::string(), file, home);
  EXPECT_TRUE(empty.exists);
  ASSERT_TRUE(empty.error);
  EXPECT_TRUE(empty.folders.empty());

  // The bind and the login stand on lines before the fault, but a text that isn't TOML as a whole
  // yields no values, so the defaults are shown.
  const auto broken = ce::view("[server]\nbind = \"127.0.0.1:1\"\n[auth]\nallowed_logins = [\"a\"]\nx = [", file, home);
  ASSERT_TRUE(broken.error);
  // A syntax error belongs to no key; the line is in the message.
  EXPECT_EQ(broken.error->key, std::nullopt);
  EXPECT_THAT(broken.error->message, testing::HasSubstr("line 5"));
  EXPECT_EQ(broken.bind, "127.0.0.1:8686");
  EXPECT_TRUE(broken.allowed_logins.empty());
}

TEST(SettingsView, ReadsLenientlyBesideTheValidationError) {
  morvel_test::TempDir dir;
  std::filesystem::create_directories(dir / "music" / "lib");
  std::filesystem::create_directories(dir / "home" / "in");
  // Several values here are of a wrong kind or out of range. The view takes what it can from each
  // and reports an error beside it.
  const std::string text = "server = { bind = \"0.0.0.0:1\" }\n[auth]\nmode = \"none\"\nallowed_logins = [\"a@x.y\", 3, \"b@x.y\"]\n"
                           "[[folder]]\nname = \"In\"\nrole = \"inbox\"\npath = \"~/in\"\nsettle_seconds = -5\n"
                           "[[folder]]\nname = \"L1\"\nrole = \"Library\"\npath = \"" + (dir / "music" / "lib").string() +
                           "\"\nsettle_seconds = \"x\"\n"
                           "[[folder]]\nname = \"L2\"\nrole = \"library\"\npath = \"" + (dir / "nothing").string() + "\"\n";
  // With this home "~/in" is a folder that exists; the view checks the expanded path but shows it
  // as written.
  const auto v = ce::view(text, file, dir / "home");
  EXPECT_EQ(v.bind, "0.0.0.0:1");
  EXPECT_EQ(v.allowed_logins, (std::vector<std::string>{"a@x.y", "b@x.y"}));
  ASSERT_EQ(v.folders.size(), 3U);
  // A negative settle time is shown as 0, while one of the wrong type, in the next folder, falls
  // back to 60.
  EXPECT_EQ(v.folders[0], (ce::FolderView{"In", "inbox", "~/in", true, 0}));
  EXPECT_EQ(v.folders[1], (ce::FolderView{"L1", "Library", (dir / "music" / "lib").string(), true, 60}));
  EXPECT_EQ(v.folders[2].exists, false);
  EXPECT_EQ(v.keep_to, "L2");  // the first folder whose role is exactly "library"
  // More than one thing is wrong with this text, so the test doesn't say which error is reported.
  ASSERT_TRUE(v.error);

  // keep_to as written, even when it names no library folder; the error names the key.
  const auto unvalidated = ce::view(replaced(two_folders, "keep_to = \"Library\"", "keep_to = \"Nope\""), file, home);
  EXPECT_EQ(unvalidated.keep_to, "Nope");
  ASSERT_TRUE(unvalidated.error);
  EXPECT_EQ(unvalidated.error->key, "inbox.keep_to");
}

TEST(SettingsApply, AnUnchangedUpdateKeepsTheFileByteForByte) {
  // `apply` returns the full text even when nothing changes, unlike `rename_old_hostname`, which
  // returns nothing then.
  EXPECT_EQ(ce::apply(two_folders, same_update(), file, home), two_folders);
}

TEST(SettingsApply, UntouchedValuesKeepTheirExactText) {
  // Literal and multi-line strings, a login list over several lines: none of it is rewritten when
  // its meaning stays, also beside a value that does change.
  std::string text = replaced(two_folders, "role = \"inbox\"", "role = 'inbox'");
  // The escaped quotes are plain ones to TOML: this is a multi-line literal string with the same
  // value as before.
  text = replaced(text, "path = \"/music/lib\"", "path = \'\'\'/music/lib\'\'\'");
  text = replaced(text, "allowed_logins = [\"a@x.y\"]", "allowed_logins = [\n  'a@x.y',  # me\n]");
  EXPECT_EQ(ce::apply(text, same_update(), file, home), text);
  // One real change makes the edit do some work, which shows that it doesn't rewrite the
  // neighbouring values along the way.
  auto u = same_update();
  u.bind = "127.0.0.1:7000";
  EXPECT_EQ(ce::apply(text, u, file, home), replaced(text, "127.0.0.1:9000", "127.0.0.1:7000"));
}

TEST(SettingsApply, EditsOnlyWhatChanges) {
  auto u = same_update();
  // The table is found as "Library" and renamed; spaces around the new name and path are cut. It
  // had no settle_seconds, so that line is added after the path.
  u.folders[1] = folder("Library", "  Crates ", "library", " /music/crates ", 20);
  // The keep folder has to follow the new name, or it would name a folder that is gone and the
  // validation would refuse the result.
  u.keep_to = "Crates";
  u.bind = " 127.0.0.1:7000 ";
  // Logins are trimmed and blank ones dropped, but repeats stay: these four entries become two
  // equal ones.
  u.allowed_logins = {" b@x.y ", "", "  ", "b@x.y"};
  // The expected text has no trace of this port, so `apply` must leave it out of the file.
  u.https_port = 8443;
  std::string expected = two_folders;
  expected = replaced(expected, "name = \"Library\"\nrole = \"library\"\npath = \"/music/lib\"\n",
                      "name = \"Crates\"\nrole = \"library\"\npath = \"/music/crates\"\nsettle_seconds = 20\n");
  expected = replaced(expected, "keep_to = \"Library\"", "keep_to = \"Crates\"");
  expected = replaced(expected, "bind = \"127.0.0.1:9000\"", "bind = \"127.0.0.1:7000\"");
  expected = replaced(expected, "allowed_logins = [\"a@x.y\"]", "allowed_logins = [\"b@x.y\", \"b@x.y\"]");
  EXPECT_EQ(ce::apply(two_folders, u, file, home), expected);
}

TEST(SettingsApply, RemovedFoldersGoWithTheirCommentsAndNewOnesFollowTheLastThatStays) {
  auto u = same_update();
  // "Inbox" is missing from the list, which removes its table. "Gone" matches no table, so that
  // folder is added as a new one, just like the one without an original name.
  u.folders = {folder("Library", "Library", "library", "/music/lib"), folder("Gone", "Extra", "inbox", "/music/extra"),
               folder(std::nullopt, "Lib2", "library", "/music/lib2", 5)};
  // The removed table takes the empty line and the comment above it along. The new tables go in
  // behind the Library and before `[inbox]`. Their ignore list depends on the role, and a settle
  // time that isn't given becomes 60.
  const std::string expected =
      replaced(replaced(two_folders, "\n# the inbox\n[[folder]]\nname = \"Inbox\"\nrole = \"inbox\"\npath = \"/music/in\"\n"
                                     "ignore = [\"**/*.part\"]\nsettle_seconds = 30\n", ""),
               "path = \"/music/lib\"\n",
               "path = \"/music/lib\"\n\n[[folder]]\nname = \"Extra\"\nrole = \"inbox\"\npath = \"/music/extra\"\n"
               "ignore = [\"**/*.part\", \"**/*.!qB\", \"**/*.!ut\", \"**/*.crdownload\", \"**/*.tmp\", \"**/*.download\", \"**/.*\"]\n"
               "settle_seconds = 60\n\n[[folder]]\nname = \"Lib2\"\nrole = \"library\"\npath = \"/music/lib2\"\n"
               "ignore = [\"**/.*\"]\nsettle_seconds = 5\n");
  EXPECT_EQ(ce::apply(two_folders, u, file, home), expected);
}

TEST(SettingsApply, FoldersThatSwapNamesKeepTheirOwnTables) {
  auto u = same_update();
  // Both tables must be looked up by the names in the file as it was. If the first were renamed
  // before the second was looked up, two tables would be called "Library" and the second change
  // could hit the wrong one.
  u.folders = {folder("Inbox", "Library", "library", "/music/in"), folder("Library", "Inbox", "inbox", "/music/lib")};
  // The ignore list and the settle time of 30 stay with the table at /music/in, although it is a
  // library now.
  std::string expected = replaced(two_folders, "name = \"Inbox\"\nrole = \"inbox\"\npath = \"/music/in\"",
                                  "name = \"Library\"\nrole = \"library\"\npath = \"/music/in\"");
  // After the first replacement the name "Library" stands in two tables; the path in the search
  // string picks the right one.
  expected = replaced(expected, "name = \"Library\"\nrole = \"library\"\npath = \"/music/lib\"",
                      "name = \"Inbox\"\nrole = \"inbox\"\npath = \"/music/lib\"");
  EXPECT_EQ(ce::apply(two_folders, u, file, home), expected);
}

TEST(SettingsApply, WithoutAFileStartsFromTheStarterText) {
  ce::SettingsUpdate u{{folder(std::nullopt, "Library", "library", "/music/lib")}, std::nullopt, {" a@x.y "}, std::nullopt,
                       std::nullopt};
  // The update has no inbox, so the result must match a starter text made without one, with the
  // trimmed login filled in.
  EXPECT_EQ(ce::apply(std::nullopt, u, file, home),
            replaced(starter_config(std::nullopt, "/music/lib", {}), "allowed_logins = []", "allowed_logins = [\"a@x.y\"]"));

  // Another library name: the starter's keep_to ("Library") names no folder any more.
  u.folders[0].name = "Crates";
  EXPECT_EQ(config_error([&] { ce::apply(std::nullopt, u, file, home); }).key(), "inbox.keep_to");
  u.keep_to = "Crates";
  EXPECT_THAT(ce::apply(std::nullopt, u, file, home), testing::HasSubstr("name = \"Crates\""));

  // The only folder is an inbox now. That is reported as the missing library, not as a fault of
  // keep_to, which names this folder.
  u.folders[0].role = "inbox";
  const auto no_library = config_error([&] { ce::apply(std::nullopt, u, file, home); });
  EXPECT_EQ(no_library.key(), "folder");
  EXPECT_EQ(no_library.message(), "add a Library folder: that's where kept tracks go");
}

TEST(SettingsApply, RefusesInOrder) {
  // Names and paths that are blank once trimmed count as missing, and the message shows the
  // trimmed name. Roles must match exactly, so "Library" with a capital is refused here although
  // the view shows it as written.
  const struct {
    ce::FolderUpdate f;
    std::string key;
    std::string message;
  } cases[] = {
      {folder(std::nullopt, " \t", "inbox", "/x"), "folder.name", "every folder needs a name"},
      {folder(std::nullopt, " New ", "inbox", " "), "folder.path", "choose a location for \"New\""},
      {folder(std::nullopt, "New", "Library", "/x"), "folder.role", "\"New\" must be an inbox or a library"},
  };
  for (const auto& c : cases) {
    auto u = same_update();
    u.folders.push_back(c.f);
    // The update's own checks come first, even before a text that is not TOML.
    const auto e = config_error([&] { ce::apply(std::string("not = = toml"), u, file, home); });
    EXPECT_EQ(e.kind(), ConfigError::Kind::Invalid);
    EXPECT_EQ(e.key(), c.key);
    EXPECT_EQ(e.message(), c.message);
    // The error for the app takes over the key and the bare message, without the file's path that
    // `what()` has in front.
    EXPECT_EQ(ce::SettingsError::from_config(e), (ce::SettingsError{c.key, c.message}));
  }
  const auto syntax = config_error([] { ce::apply(std::string("not = = toml"), same_update(), file, home); });
  EXPECT_EQ(syntax.kind(), ConfigError::Kind::Parse);
  EXPECT_EQ(ce::SettingsError::from_config(syntax).key, std::nullopt);

  auto nest = same_update();
  nest.folders[1].path = "/music/in/lib";  // inside the inbox
  EXPECT_EQ(config_error([&] { ce::apply(two_folders, nest, file, home); }).kind(), ConfigError::Kind::Invalid);
  auto none = same_update();
  none.folders.clear();
  EXPECT_EQ(config_error([&] { ce::apply(two_folders, none, file, home); }).kind(), ConfigError::Kind::Invalid);
  auto blank_keep = same_update();
  // Unlike names, paths and logins, keep_to is not trimmed, so with its spaces it matches no
  // folder.
  blank_keep.keep_to = " Library ";
  EXPECT_EQ(config_error([&] { ce::apply(two_folders, blank_keep, file, home); }).key(), "inbox.keep_to");

  const auto inline_folders = config_error([] {
    // An array of inline tables means the same to a TOML reader but has no `[[folder]]` sections
    // to edit, so it is refused under the key "folder".
    ce::apply(std::string("folder = [{ name = \"L\", role = \"library\", path = \"/l\" }]\n[auth]\nmode = \"none\"\n"),
              same_update(), file, home);
  });
  EXPECT_EQ(inline_folders.key(), "folder");
  const auto read = ConfigError::read(file, std::make_error_code(std::errc::permission_denied));
  // For a file that couldn't be read, the app gets the full text of `what()`.
  EXPECT_EQ(ce::SettingsError::from_config(read).message, read.what());
}

TEST(SettingsJson, ReadsAnUpdate) {
  // An object is read by its member names, and the unknown "x" and "other" are skipped. An array
  // is read by position: "Old" is the original name, followed by name, role and path, and the
  // settle time at the end may be missing.
  const auto u = ce::parse_update(R"({"folders":[{"name":"L","role":"library","path":"~/l","settle_seconds":5,"x":1},
      ["Old","N","inbox","/n"]],"keep_to":null,"allowed_logins":["a"],"https_port":443,"bind":"127.0.0.1:1","other":[{}]})");
  ASSERT_EQ(u.folders.size(), 2U);
  EXPECT_EQ(u.folders[0].settle_seconds, 5U);
  EXPECT_EQ(u.folders[1].original_name, "Old");
  EXPECT_EQ(u.folders[1].path, "/n");
  EXPECT_EQ(u.keep_to, std::nullopt);
  EXPECT_EQ(u.https_port, 443);
  EXPECT_EQ(u.bind, "127.0.0.1:1");
  // By position these are the folders, keep_to and the logins; the two optional members after them
  // may be left off.
  EXPECT_EQ(ce::parse_update(R"([[], null, []])").allowed_logins.size(), 0U);
}

TEST(SettingsJson, RefusesWithTheMessagesTheAppShows) {
  // The number in "invalid length" is the position, counted from 0, of the first required element
  // that is missing. `[[]]` has its folders at 0, keep_to at 1 may be absent, and the logins at 2
  // may not, hence 2. Column 14 in the first case is the closing brace.
  const struct {
    std::string json;
    std::string message;
  } cases[] = {
      {R"({"folders":[]})", "missing field `allowed_logins` at line 1 column 14"},
      {R"({"allowed_logins":[]})", "missing field `folders`"},
      {R"({"folders":[],"allowed_logins":[],"bind":"a","bind":"b"})", "duplicate field `bind`"},
      {R"("settings")", "invalid type: string \"settings\", expected struct SettingsUpdate"},
      {R"({"folders":[{"name":"n","role":"inbox"}],"allowed_logins":[]})", "missing field `path`"},
      {R"({"folders":[7],"allowed_logins":[]})", "invalid type: integer `7`, expected struct FolderUpdate"},
      {R"({"folders":[{"name":"n","role":"r","path":"p","settle_seconds":-5}],"allowed_logins":[]})",
       "invalid value: integer `-5`, expected u64"},
      {R"({"folders":[],"allowed_logins":[],"https_port":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"folders":[],"allowed_logins":null})", "invalid type: null, expected a sequence"},
      {R"({"folders":[],"allowed_logins":[1.5]})", "invalid type: floating point `1.5`, expected a string"},
      {R"([[]])", "invalid length 2, expected struct SettingsUpdate with 5 elements"},
      {R"([])", "invalid length 0, expected struct SettingsUpdate with 5 elements"},
      {R"({"folders":[["o","n"]],"allowed_logins":[]})", "invalid length 2, expected struct FolderUpdate with 5 elements"},
      {"{\"folders\":[],\n\"allowed_logins\":[}", "at line 2 column"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      (void)ce::parse_update(c.json);
      ADD_FAILURE() << "accepted";
    } catch (const ce::UpdateReadError& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr(c.message));
      // The table gives only part of most messages, so the position at the end is checked here for
      // every case.
      EXPECT_THAT(e.what(), testing::ContainsRegex(" at line [0-9]+ column [0-9]+$"));
    }
  }
}

TEST(SettingsJson, ALongUpdateIsReadInOnePass) {
  // 250,000 logins on 250,000 lines (about 2.5 MB): positions are counted as the reader goes, not
  // from the start for every value (which took minutes for a tenth of this).
  std::string json = "{\"folders\":[],\"allowed_logins\":[";
  for (int i = 0; i < 250000; ++i) json += (i == 0 ? "\n\"" : ",\n\"") + std::to_string(i) + "@x\"";
  EXPECT_EQ(ce::parse_update(json + "]}").allowed_logins.size(), 250000U);
  // The closing brace is left off, so the reader reaches the end on the last login's line, and the
  // position must still be right after all those lines.
  try {
    (void)ce::parse_update(json + "]");
    ADD_FAILURE() << "accepted";
  } catch (const ce::UpdateReadError& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr("at line 250001 column"));
  }
}

TEST(SettingsJson, WritesTheViewWithSortedMembers) {
  ce::SettingsView v;
  v.config_file = "/c/config.toml";
  v.exists = true;
  // The tab and the quotes in this name have to be escaped in the JSON, while the two bytes of the
  // accented letter in the login go out unchanged.
  v.folders = {{"Tab\t\"q\"", "library", "~/l", false, 10}};
  v.keep_to = "L";
  v.allowed_logins = {"\xc3\xa9"};
  v.error = ce::SettingsError{"inbox.keep_to", "bad"};
  EXPECT_EQ(ce::to_json(v),
            "{\"allowed_logins\":[\"\xc3\xa9\"],\"bind\":\"127.0.0.1:8686\",\"config_file\":\"/c/config.toml\","
            "\"error\":{\"key\":\"inbox.keep_to\",\"message\":\"bad\"},\"exists\":true,\"folders\":[{\"exists\":false,"
            "\"name\":\"Tab\\t\\\"q\\\"\",\"path\":\"~/l\",\"role\":\"library\",\"settle_seconds\":10}],\"keep_to\":\"L\"}");
  // A missing key is written as null, so the member is there in either case.
  EXPECT_EQ(ce::to_json(ce::SettingsError{std::nullopt, "m"}), R"({"key":null,"message":"m"})");
}

TEST(SettingsJson, RandomInputIsReadOrRefusedCleanly) {
  const std::string seed =
      R"({"folders":[{"original_name":"A","name":"B","role":"inbox","path":"~/x","settle_seconds":5},["o","n","r","p",null]],)"
      R"("keep_to":"B","allowed_logins":["a\u00e9\ud83c\udfa7"],"https_port":443,"bind":"127.0.0.1:1"})";
  // One byte is picked at a time, so half of a two-byte letter or the byte 0xFF can get in, and
  // the reader has to deal with text that isn't UTF-8.
  const std::string alphabet = "{}[]\",:\\u0123456789-.eEtruefalsn \n\xc3\xa9\xff";
  // The fixed seed gives the same inputs on every run, so a failure can be repeated. Adding or
  // moving a call to `rng` changes all inputs after it.
  std::mt19937 rng(7);
  int read = 0;
  for (int i = 0; i < 5000; ++i) {
    std::string json = seed;
    // The limit is drawn anew on each pass, but it is at least 1 and at most 3, so each text gets
    // one to three changes.
    for (int k = 0; k < 1 + static_cast<int>(rng() % 3); ++k) {
      // The position may be one past the end. Inserting is allowed there and erasing is not, which
      // is why the branch below checks it again.
      const std::size_t at = rng() % (json.size() + 1);
      if (rng() % 2 != 0 && at < json.size()) {
        json.erase(at, 1 + rng() % 4);
      } else {
        json.insert(at, 1, alphabet[rng() % alphabet.size()]);
      }
    }
    try {
      (void)ce::parse_update(json);
      ++read;
    } catch (const ce::UpdateReadError& e) {
      // Any other exception would leave the loop and fail the test, so a refusal must be of this
      // type and carry a position.
      ASSERT_THAT(e.what(), testing::ContainsRegex(" at line [0-9]+ column [0-9]+$")) << json;
    }
  }
  // Some changed texts must still be readable; otherwise the loop would have tested nothing but
  // refusals.
  EXPECT_GT(read, 25);
}

}  // namespace config_edit_test
