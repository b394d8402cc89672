#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "cli/error_output.hpp"
#include "support/temp_dir.hpp"

namespace {

struct ProgramRun {
  int status;
  std::string out;
};

// Runs the built morvel program through the shell with HOME pointed at a scratch folder.
ProgramRun run_morvel(const std::string& args, const std::string& home) {
  const std::string cmd = "HOME='" + home + "' MORVEL_LOG=off '" MORVEL_BIN_DIR "/morvel' " + args + " 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  std::string out;
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace

TEST(ErrorOutput, CausesAreListedOutermostFirst) {
  const auto nested = [](int depth) -> std::string {
    try {
      try {
        try {
          throw std::runtime_error("permission denied");
        } catch (...) {
          if (depth < 2) throw;
          std::throw_with_nested(std::runtime_error("opening /x/morvel.db"));
        }
      } catch (...) {
        std::throw_with_nested(std::runtime_error("can't start"));
      }
    } catch (const std::exception& e) {
      return morvel::format_error(e);
    }
    return {};
  };
  EXPECT_EQ(nested(1), "Error: can't start\n\nCaused by:\n    permission denied\n");
  EXPECT_EQ(nested(2), "Error: can't start\n\nCaused by:\n    0: opening /x/morvel.db\n    1: permission denied\n");
  EXPECT_EQ(morvel::format_error(std::runtime_error("plain")), "Error: plain\n");
}

TEST(Cli, VersionHelpAndParseErrorsExitStatuses) {
  morvel_test::TempDir home;
  const struct {
    std::string args;
    int status;
    std::string contains;
  } cases[] = {
      {"--version", 0, "morvel 0.1.1\n"},
      {"--help", 0, "check-config"},
      {"help", 0, "export-rekordbox"},
      {"", 2, "error: a command is required\n\n"},
      {"frobnicate", 2, "error: unknown command `frobnicate`\n\n"},
      {"settings frob", 2, "error: unknown command `settings frob`\n\n"},
      {"settings", 2, "Usage: morvel settings"},
      {"init", 2, "error: --library is required\n\n"},
      // A wrong option is named, with the usage of the command it was given to.
      {"init --library x --bogus", 2, "error: unknown option `--bogus` for `morvel init`\n\n"},
      {"check-config --bogus", 2, "Usage: morvel check-config"},
      {"settings get --bogus", 2, "Usage: morvel settings get"},
      {"scan extra", 2, "error: unexpected argument `extra` for `morvel scan`"},
  };
  for (const auto& c : cases) {
    const ProgramRun r = run_morvel(c.args, home.path().string());
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.contains), std::string::npos) << c.args << "\n" << r.out;
  }
}

TEST(Cli, GlobalOptionsWorkBeforeAndAfterTheCommand) {
  morvel_test::TempDir home;
  const std::string dir = (home.path() / "cfg").string();
  const ProgramRun before = run_morvel("--config '" + dir + "' check-config", home.path().string());
  const ProgramRun after = run_morvel("check-config --config '" + dir + "'", home.path().string());
  EXPECT_EQ(before.status, 1);
  EXPECT_EQ(before.out, after.out);
  EXPECT_NE(before.out.find(dir + "/config.toml: can't read it"), std::string::npos) << before.out;
}
