#include "cli/check_config_cmd.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "morvel_core/config.hpp"
#include "support/temp_dir.hpp"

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
  EXPECT_EQ(out.str(), "");
}

}  // namespace
