/*
 * Tests what the command line prints and the status it exits with. `format_error` and
 * `rename_old_hostname` are called in this process; the other checks go through `run_morvel`,
 * which runs the built program in a shell and hands back status and output together. Tables of
 * cases are compared by substring, so wording around the expected text may change freely.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <functional>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "cli/error_output.hpp"
#include "morvel_core/log.hpp"
#include "rename_old_hostname.hpp"
#include "support/temp_dir.hpp"

namespace {

struct ProgramRun {
  int status;
  std::string out;
};

// Runs the built morvel program through the shell with HOME pointed at a scratch folder.
ProgramRun run_morvel(const std::string& args, const std::string& home) {
  // `args` goes to the shell unquoted so that it splits into several arguments; a caller must
  // quote a path itself. Stderr is merged into stdout, so a test finds error messages and normal
  // output in the same string.
  const std::string cmd = "HOME='" + home + "' MORVEL_LOG=off '" MORVEL_BIN_DIR "/morvel' " + args + " 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  std::string out;
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  // Called only after reading to the end of the output: `pclose` waits for the shell, and closing
  // the pipe earlier could kill a program that is still writing.
  const int status = ::pclose(pipe);
  // -1 stands for a shell that didn't exit normally and matches no status expected here.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace

TEST(ErrorOutput, CausesAreListedOutermostFirst) {
  // Builds a chain of `depth` causes under "can't start". With 1, the innermost error is rethrown
  // unchanged and wrapped once; with 2, it is first wrapped in the "opening" error.
  // `throw_with_nested` picks up the exception being handled, so each wrap has to happen inside a
  // catch block. One cause is printed without a number, two are numbered from 0.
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
  // Asking for help or the version exits with 0, a command line that can't be understood with 2.
  // Where the expected text ends in two newlines, it also pins the end of the message and the
  // blank line after it.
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
  // The `cfg` folder is never created, so the command is understood but fails, which gives 1 and
  // not the 2 of a usage error.
  EXPECT_EQ(before.status, 1);
  EXPECT_EQ(before.out, after.out);
  // Equal output alone would also come from ignoring the option in both places; the path shows
  // that it was used.
  EXPECT_NE(before.out.find(dir + "/config.toml: can't read it"), std::string::npos) << before.out;
}

// What the server and its command line print speaks of the computer they run on in its own words.
TEST(Cli, OwnMessagesSpeakOfThisComputer) {
  morvel_test::TempDir home;
  const std::string library = "[[folder]]\nname = \"Library\"\nrole = \"library\"\npath = \"/m/Library\"\n";
  // `auth` must come before the first table header, or TOML would read it as a key of that table.
  // That is why `wide` goes in front of `library` below.
  const std::string wide = "auth = { mode = \"none\" }\n[server]\nbind = \"0.0.0.0:8686\"\n";
  const std::string old_name = "[tailscale]\nhostname = \"morvel\"\n";
  const std::string bind_advice =
      "use 127.0.0.1 (this computer only); the tailnet helper, through tailscaled, passes phones' requests to it";
  const auto morvel_with = [&](const std::string& config, const std::string& command) {
    home.write("cfg/config.toml", config);
    return run_morvel("--config '" + (home / "cfg").string() + "' " + command, home.path().string()).out;
  };
  const auto rename_with = [&](const std::string& config) {
    home.write("cfg/config.toml", config);
    std::string logged;
    morvel_core::log::capture_for_tests(&logged);
    morvel::rename_old_hostname(home / "cfg");
    // Ends the capture before `logged` goes out of scope, so the log isn't left with a pointer to
    // a dead string.
    morvel_core::log::capture_for_tests(nullptr);
    return logged;
  };
  const struct {
    const char* what;
    // A function, so that each case writes the shared config.toml just before it is read.
    std::function<std::string()> printed;
    std::string says;
  } cases[] = {
      {"check-config", [&] { return morvel_with(wide + library, "check-config"); }, bind_advice},
      {"settings get", [&] { return morvel_with(wide + library, "settings get"); }, bind_advice},
      {"help", [&] { return run_morvel("--help", home.path().string()).out; }, "(used by the Tavernel app)"},
      {"renamed", [&] { return rename_with("auth = { mode = \"none\" }\n" + library + old_name); },
       "this computer is now \"tavernel\" on the tailnet (was \"morvel\")"},
      {"not renamed", [&] { return rename_with(wide + library + old_name); },
       "couldn't rename this computer on the tailnet: "},
  };
  for (const auto& c : cases) {
    const std::string out = c.printed();
    EXPECT_NE(out.find(c.says), std::string::npos) << c.what << "\n" << out;
    EXPECT_EQ(out.find("Mac"), std::string::npos) << c.what << "\n" << out;
  }
}
