/*
 * Tests the configuration check both as a function and as a command. Two tests call `check_config`
 * in this process, reading its report from a string stream and its failures as a `ConfigError`.
 * The last starts the real program, where exit status and logged message count, and where `serve`
 * must refuse what `check-config` refuses.
 */
#include "cli/check_config_cmd.hpp"

#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "morvel_core/config.hpp"
#include "support/app_fixture.hpp"
#include "support/serve_process.hpp"

namespace {

namespace fs = std::filesystem;
using morvel_core::config::ConfigError;

TEST(CheckConfig, PrintsTheFolders) {
  morvel_test::TempDir tmp;
  fs::create_directories(tmp / "in");
  const std::string text = "auth = { mode = \"none\" }\n"
                           "[[folder]]\nname = \"Downloads\"\nrole = \"inbox\"\npath = \"" + (tmp / "in").string() + "\"\n"
                           "[[folder]]\nname = \"A library name\"\nrole = \"library\"\npath = \"" + (tmp / "lib").string() + "\"\n"
                           "[[folder]]\nname = \"Ünï\"\nrole = \"library\"\npath = \"" + (tmp / "u").string() + "\"\n";
  tmp.write("config.toml", text);
  std::ostringstream out;
  morvel::check_config(tmp.path(), out);
  // Names are padded to 12 characters plus a space, counting characters and not bytes: `Ünï` is 3
  // characters but 5 bytes in UTF-8 and gets 10 spaces. `A library name` has 14, so it is printed
  // whole and shifts its path right.
  EXPECT_EQ(out.str(), (tmp / "config.toml").string() + " is valid.\n" +
                           "  inbox    Downloads    " + (tmp / "in").string() + "\n" +
                           "  library  A library name " + (tmp / "lib").string() + "  (doesn't exist yet)\n" +
                           "  library  Ünï          " + (tmp / "u").string() + "  (doesn't exist yet)\n");
}

TEST(CheckConfig, FailsWithTheConfigurationError) {
  morvel_test::TempDir tmp;
  std::ostringstream out;
  EXPECT_THROW(morvel::check_config(tmp.path(), out), ConfigError);
  tmp.write("config.toml", "auth = { mode = \"none\" }\n[server]\nbind = \"0.0.0.0:8686\"\n");
  try {
    morvel::check_config(tmp.path(), out);
    FAIL();
  } catch (const ConfigError& e) {
    EXPECT_EQ(e.key(), "server.bind");
  }
  // Both failing calls share this stream, so neither may print part of a report before it throws.
  EXPECT_EQ(out.str(), "");
}

// The real `morvel`: folders compared where they really lie, for check-config and serve alike; and a
// delete folder that the delete mode never uses doesn't stand in the way.
TEST(CheckConfig, ACacheFolderThroughALinkIntoTheLibraryIsRefused) {
  morvel_test::TempDir tmp;
  // The expected message gives the link's target resolved but the library folder under `tmp` as it
  // stands. The two spellings differ when the temporary folder itself lies behind a link.
  const auto t = fs::canonical(tmp.path());
  fs::create_directories(t / "Library/20261019");
  fs::create_directory_symlink(t / "Library/20261019", t / "cache");
  const auto write_config = [&](const std::function<void(std::string&)>& edit) {
    morvel_test::ConfigOptions o;
    o.edit = edit;
    tmp.write("config/config.toml", morvel_test::config_text(tmp, o));
  };
  write_config([&](std::string& text) { text += "[stream]\ncache_dir = \"" + (t / "cache").string() + "\"\n"; });
  const std::string message = "Error: " + (tmp / "config/config.toml").string() +
                              ": `stream.cache_dir`: the cache folder (" + (t / "cache").string() + ", a link to " +
                              (t / "Library/20261019").string() + ") and folder \"Library\" (" +
                              (tmp / "Library").string() + ") overlap";
  for (const std::string command : {"check-config", "serve"}) {
    auto p = morvel_test::start(tmp, std::nullopt, "morvel=info", command);
    EXPECT_EQ(morvel_test::wait_exit(p, std::chrono::seconds(60)), 1) << command;
    EXPECT_NE(morvel_test::log_of(p).find(message), std::string::npos) << command << "\n" << morvel_test::log_of(p);
  }

  // Permanent deletes never use the delete folder: one around everything, cache included, is fine.
  write_config([](std::string& text) {
    // 15 is the length of the text replaced. If it isn't found, `replace` throws, so the test
    // can't go on with an unedited file.
    text.replace(text.find("mode = \"folder\""), 15, "mode = \"permanent\"");
    // Makes a commented-out setting live: `# folder = X` becomes `folder = "~" # X`.
    text.replace(text.find("# folder = "), 11, "folder = \"~\" # ");
  });
  auto p = morvel_test::start(tmp, std::nullopt, "morvel=info", "check-config");
  EXPECT_EQ(morvel_test::wait_exit(p, std::chrono::seconds(60)), 0) << morvel_test::log_of(p);
}

}  // namespace
