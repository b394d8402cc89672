/*
 * Runs the settings commands against a `cfg` folder inside a scratch home and checks their return
 * codes, output and the resulting config.toml. Failures surface in two ways: `set` returns 1 and
 * writes a JSON error to its stream, while `allow_login` throws, so its text is checked through
 * `error_text`.
 */
#include "cli/settings_cmd.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

#include "cli/error_output.hpp"
#include "support/temp_dir.hpp"

namespace {

using morvel_test::read_file;
using morvel_test::TempDir;

struct HomeScope {
  TempDir home;
  std::string old;
  HomeScope() {
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    if (const char* h = ::getenv("HOME")) old = h;
    ::setenv("HOME", home.path().c_str(), 1);
  }
  // Runs before `home` is destroyed, so HOME stops pointing at the scratch folder first.
  ~HomeScope() { ::setenv("HOME", old.c_str(), 1); }
};

// Empty when `fn` throws nothing, so a missing error fails the comparison.
std::string error_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return morvel::format_error(e);
  }
  return {};
}

const char* k_update =
    R"({"folders":[{"name":"Lib","role":"library","path":"~/Music"}],"keep_to":"Lib","allowed_logins":[]})";

}  // namespace

TEST(SettingsCmd, SetCreatesTheFileAndBadInputLeavesItByteIdentical) {
  HomeScope scope;
  const auto dir = scope.home.path() / "cfg";
  std::ostringstream out;
  std::istringstream first(k_update);
  ASSERT_EQ(morvel::settings_cmd::set(dir, first, out), 0);
  EXPECT_EQ(out.str(), "{\"ok\":true}\n");
  const std::string before = read_file(dir / "config.toml");

  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"not json", R"({"error":{"key":null,"message":"unexpected settings JSON: )"},
      {R"({"folders":[],"folders":[]})", R"({"error":{"key":null,"message":"unexpected settings JSON: duplicate field)"},
      {R"({"folders":[{"name":"Lib","role":"library","path":"~/Music"}],"keep_to":"Nope","allowed_logins":[]})",
       R"({"error":{"key":"inbox.keep_to",)"},
  };
  for (const auto& c : cases) {
    std::ostringstream o;
    std::istringstream in(c.input);
    EXPECT_EQ(morvel::settings_cmd::set(dir, in, o), 1) << c.input;
    // rfind from position 0 is a prefix test: the parser's own wording after it may vary.
    EXPECT_EQ(o.str().rfind(c.expected, 0), 0u) << o.str();
    EXPECT_EQ(read_file(dir / "config.toml"), before) << c.input;
  }
}

TEST(SettingsCmd, AllowLoginTrimsAndNeedsAnExistingFile) {
  HomeScope scope;
  const auto dir = scope.home.path() / "cfg";
  std::ostringstream out;
  // No config.toml exists yet, so this also shows that the blank login is refused before the file
  // is read.
  EXPECT_EQ(error_text([&] { morvel::settings_cmd::allow_login(dir, "   ", out); }),
            "Error: give the Tailscale login to allow\n");
  EXPECT_EQ(error_text([&] { morvel::settings_cmd::allow_login(dir, "dj@example.com", out); })
                .rfind("Error: can't read " + (dir / "config.toml").string() + "\n\nCaused by:\n", 0),
            0u);

  std::istringstream in(k_update);
  ASSERT_EQ(morvel::settings_cmd::set(dir, in, out), 0);
  EXPECT_EQ(morvel::settings_cmd::allow_login(dir, "  dj@example.com ", out), 0);
  EXPECT_EQ(morvel::settings_cmd::allow_login(dir, "DJ@example.com", out), 0);  // already there
  std::ostringstream view;
  ASSERT_EQ(morvel::settings_cmd::get(dir, view), 0);
  // The closing bracket matters: it proves that the second spelling added no entry.
  EXPECT_NE(view.str().find(R"("allowed_logins":["dj@example.com"])"), std::string::npos) << view.str();
}
