/*
 * Exercises morvel::init, which writes a starter config.toml into a folder, entirely inside a
 * temporary directory. Successful runs are checked by loading the result back with Config::load,
 * so the text written and the parser have to agree. Failing runs go through failure_of, which
 * flattens the nested exceptions into a list of messages, and then the disk is inspected for
 * changed or leftover files. Faults come from the real file system (links, folders in the way,
 * chattr) or from a file_calls Recorder.
 */
#include "cli/init_cmd.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "morvel_core/config.hpp"
#include "morvel_core/file_calls.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using morvel::InitOptions;
using morvel_core::config::Config;

// The message of each nested exception, outermost first.
std::vector<std::string> messages(const std::exception& e) {
  // Recursion ends at the innermost exception, because rethrow_if_nested does nothing when none is
  // nested. A "can't create" error caused by "Not a directory" gives two entries in that order.
  std::vector<std::string> out{e.what()};
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& cause) {
    const auto rest = messages(cause);
    out.insert(out.end(), rest.begin(), rest.end());
  }
  return out;
}

template <typename F>
std::vector<std::string> failure_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return messages(e);
  }
  // Non-fatal, so the test goes on with an empty list, which matches none of the expected message
  // chains.
  ADD_FAILURE() << "did not fail";
  return {};
}

// The config folder lies two levels below the temporary directory and neither level exists at
// first, so a plain run has to create both.
class Init : public ::testing::Test {
 protected:
  morvel_test::TempDir tmp;
  std::ostringstream out;
  fs::path dir() const { return tmp / "cfg/tavernel"; }
  fs::path file() const { return dir() / "config.toml"; }
  // Neither music folder is created here, so init has to accept paths that don't exist yet.
  InitOptions opts() const {
    InitOptions o;
    o.library = tmp / "music/Library";
    o.inbox = tmp / "downloads";
    return o;
  }
};

TEST_F(Init, WritesAValidStarterFile) {
  InitOptions o = opts();
  o.logins = {"", "   ", " dj@example.com"};
  morvel::init(dir(), o, out);
  EXPECT_EQ(out.str(), "Wrote " + file().string() +
                           "\nNext: start the server with `morvel serve` (with the same --config, if you gave one), "
                           "then open http://127.0.0.1:8686 in a browser on this computer.\n");
  const Config c = Config::load(dir());
  EXPECT_EQ(c.auth.allowed_logins, std::vector<std::string>{" dj@example.com"}) << "blank logins dropped, others kept as given";
  // The inbox comes first and the library is found as the keep folder.
  ASSERT_EQ(c.folders.size(), 2u);
  EXPECT_EQ(c.folders[0].path, tmp / "downloads");
  EXPECT_EQ(c.keep_folder().path, tmp / "music/Library");

  // The inbox is optional: without it only the library remains. A separate target folder avoids
  // the existing-file refusal.
  o.inbox.reset();
  morvel::init(tmp / "other", o, out);
  EXPECT_EQ(Config::load(tmp / "other").folders.size(), 1u);
}

TEST_F(Init, RelativeFoldersAreStoredAbsolute) {
  const fs::path cwd = fs::current_path();
  const struct {
    std::string given;
    fs::path loaded;
  } cases[] = {
      {"Music/DJ", cwd / "Music/DJ"},
      {"./Music/../DJ/", cwd / "DJ"},
      {"/srv/music", "/srv/music"},
      {"~/Music/DJ", morvel_core::config::home_dir() / "Music/DJ"},
  };
  for (const auto& c : cases) {
    InitOptions o;
    o.library = c.given;
    o.inbox = "Downloads/";
    // Each case writes to the same config.toml, so all after the first would be refused without
    // force.
    o.force = true;
    morvel::init(dir(), o, out);
    const Config loaded = Config::load(dir());
    EXPECT_EQ(loaded.keep_folder().path, c.loaded) << c.given;
    EXPECT_EQ(loaded.folders[0].path, cwd / "Downloads") << c.given;
    const bool tilde = c.given.starts_with("~");
    // Absolute paths must stand in the file text itself. For "~" the expanded path must be absent,
    // which shows that the home folder is filled in on loading and not on writing. The search
    // includes only the opening quote.
    EXPECT_EQ(morvel_test::read_file(file()).find("\"" + c.loaded.string()) != std::string::npos, !tilde) << c.given;
  }
}

TEST_F(Init, NeverOverwritesWithoutForce) {
  morvel::init(dir(), opts(), out);
  const std::string first = morvel_test::read_file(file());
  InitOptions o = opts();
  o.logins = {"new@example.com"};
  EXPECT_EQ(failure_of([&] { morvel::init(dir(), o, out); }),
            std::vector<std::string>{file().string() + " already exists. Edit it, or pass --force to replace it."});
  EXPECT_EQ(morvel_test::read_file(file()), first);

  o.force = true;
  morvel::init(dir(), o, out);
  EXPECT_EQ(Config::load(dir()).auth.allowed_logins, std::vector<std::string>{"new@example.com"});
}

TEST_F(Init, ExclusiveCreateDoesNotFollowALinkPlantedAtThePath) {
  // A dangling link passes the existence check, as a file created after that check would: the
  // exclusive create still refuses it, and nothing is written where the link points.
  fs::create_directories(dir());
  fs::create_symlink(tmp / "elsewhere.toml", file());
  EXPECT_EQ(failure_of([&] { morvel::init(dir(), opts(), out); }),
            std::vector<std::string>{file().string() + " already exists. Edit it, or pass --force to replace it."});
  EXPECT_FALSE(fs::exists(tmp / "elsewhere.toml"));
}

TEST_F(Init, InvalidStarterTextChangesNothing) {
  InitOptions overlapping = opts();
  overlapping.inbox = tmp / "music";  // holds the library folder
  InitOptions nul = opts();
  // The explicit length of 10 keeps the NUL and the "b" after it; without it the string would end
  // at "/music/a".
  nul.library = fs::path(std::string("/music/a\0b", 10));
  InitOptions not_utf8 = opts();
  not_utf8.library = "/music/\xff";  // a legal Linux name that a TOML file can't hold
  for (const InitOptions& o : {overlapping, nul, not_utf8}) {
    const auto failure = failure_of([&] { morvel::init(dir(), o, out); });
    // Fatal, since the two entries are indexed below.
    ASSERT_EQ(failure.size(), 2u);
    EXPECT_EQ(failure[0], "generated config is invalid");
    // rfind with position 0 tests for a prefix: the cause names the config path although no file
    // was written there.
    EXPECT_EQ(failure[1].rfind(file().string() + ": ", 0), 0u) << failure[1];
    // Checks the parent of the target folder, so the text must be validated before any directory
    // is made.
    EXPECT_FALSE(fs::exists(tmp / "cfg")) << "nothing created";
  }
  EXPECT_EQ(out.str(), "");
}

TEST_F(Init, SystemErrorsNameThePlace) {
  tmp.write("cfg", "a file where a folder should be");
  EXPECT_EQ(failure_of([&] { morvel::init(dir(), opts(), out); }),
            (std::vector<std::string>{"can't create " + dir().string(), "Not a directory (os error 20)"}));
  // A directory stands where the file should go; force gets past the existence check, so the write
  // itself fails.
  fs::create_directories(tmp / "d/config.toml");
  InitOptions o = opts();
  o.force = true;
  EXPECT_EQ(failure_of([&] { morvel::init(tmp / "d", o, out); }),
            (std::vector<std::string>{"can't write " + (tmp / "d/config.toml").string(), "Is a directory (os error 21)"}));
}

TEST_F(Init, ForceReplacesTheFileWholeOrLeavesItAsItWas) {
  const std::string old_text = "# the user's own\n[server]\nbind = \"127.0.0.1:9000\"\n";
  InitOptions o = opts();
  o.force = true;
  const struct {
    std::string name;
    std::function<void(morvel_core::file_calls::Recorder&)> fault;
    std::string cause;
  } failures[] = {
      {"read-only folder", [&](auto& r) { r.mount_apart(dir().string(), true); }, "Read-only file system (os error 30)"},
      {"full file system", [](auto& r) { r.stall_writes_to("config.toml.morvel-tmp"); },
       "No space left on device (os error 28)"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    tmp.write("cfg/tavernel/config.toml", old_text);
    {
      // Lives only for the failing call, so the init after the loop runs without the fault.
      morvel_core::file_calls::Recorder recorder;
      f.fault(recorder);
      EXPECT_EQ(failure_of([&] { morvel::init(dir(), o, out); }),
                (std::vector<std::string>{"can't write " + file().string(), f.cause}));
    }
    EXPECT_EQ(morvel_test::read_file(file()), old_text);
    EXPECT_FALSE(fs::exists(dir() / "config.toml.morvel-tmp"));
  }

  // The new file takes the old one's place by a rename: a reader of the old file still reads it whole.
  std::ifstream reader(file());
  morvel::init(dir(), o, out);
  // Nothing was read from the stream before init ran, so a rewrite in place would show up here as
  // new text.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), old_text);
  EXPECT_EQ(Config::load(dir()).keep_folder().path, tmp / "music/Library");
}

// An immutable file (chattr +i, which needs root and a file system that keeps the flag) refuses the
// rename: it stays as it was, and the temporary file goes.
TEST_F(Init, ForceOntoAnImmutableFileLeavesItAndNoTemporaryFile) {
  const std::string old_text = "# the user's own\n";
  tmp.write("cfg/tavernel/config.toml", old_text);
  if (std::system(("chattr +i '" + file().string() + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "chattr +i isn't available here";
  }
  InitOptions o = opts();
  o.force = true;
  const auto failure = failure_of([&] { morvel::init(dir(), o, out); });
  // The flag is cleared before any check, because an immutable file can't be deleted and would
  // outlive the temporary directory. failure_of has already caught the exception, so this line is
  // reached.
  static_cast<void>(std::system(("chattr -i '" + file().string() + "'").c_str()));
  EXPECT_EQ(failure, (std::vector<std::string>{"can't write " + file().string(), "Operation not permitted (os error 1)"}));
  EXPECT_EQ(morvel_test::read_file(file()), old_text);
  EXPECT_FALSE(fs::exists(dir() / "config.toml.morvel-tmp"));
}

}  // namespace
