/*
 * Checks how a finished morvel run or an HTTP answer becomes a result or a message. A run is an
 * Output of status, standard output and standard error, which the tests fill in by hand, so no
 * process or server is needed. Runs that couldn't start or took too long become the same Output,
 * so lastLine and settingsFrom handle them like other failures.
 */
#include "tavernel_core/morvel_cli.hpp"

#include <gtest/gtest.h>

#include "support/qt_print.hpp"

namespace cli = tavernel::MorvelCLI;
using tavernel::CLIError;

TEST(MorvelCli, LastLineOfAFailedRun) {
  // The first line starting with "Error: " wins, even over later ones, and loses that prefix.
  // Otherwise the last line that isn't blank is taken, trimmed; with no such line the status is
  // named. "Error:missing space" has no space after the colon, so it counts as an ordinary line.
  const struct {
    int status;
    const char* err;
    const char* message;
  } cases[] = {
      {1, "WARN something odd\n   Error: config.toml not found  \n", "config.toml not found"},
      {1, "Error: first\nError: second\n", "first"},
      {1, "note one\n\t note two \t\n\n", "note two"},
      {3, "\n  \n\t\n", "morvel exited with status 3"},
      {0, "", "morvel exited with status 0"},
      {-1, "Couldn't run /x/morvel: No such file or directory", "Couldn't run /x/morvel: No such file or directory"},
      {1, "Error:missing space\n", "Error:missing space"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cli::lastLine({c.status, {}, QString::fromUtf8(c.err)}), QString::fromUtf8(c.message)) << c.err;
  }
  // Standard error that isn't UTF-8 is read with replacement characters.
  EXPECT_EQ(cli::lastLine({1, {}, cli::decodeError("Error: bad \xff byte\n")}), QStringLiteral("bad \uFFFD byte"));
}

TEST(MorvelCli, SettingsSaveAndAllowLoginResults) {
  const QByteArray doc =
      R"({"config_file":"/c/config.toml","exists":false,"bind":"127.0.0.1:8686","folders":[],"keep_to":null,"allowed_logins":[],"error":null})";
  // A config file that doesn't exist is still a successful answer, not an error.
  const auto ok = cli::settingsFrom({0, doc, {}});
  ASSERT_TRUE(std::holds_alternative<tavernel::ConfigSettings>(ok));
  EXPECT_FALSE(std::get<tavernel::ConfigSettings>(ok).exists);

  // Reading settings needs both status 0 and valid JSON, so the good document with status 1 still
  // fails. Saving ignores the output on status 0; otherwise it takes key and message from the JSON
  // error, or failing that the text from standard error. settingsFrom doesn't use that JSON error,
  // hence its bare status message.
  const struct {
    int status;
    QByteArray out;
    const char* err;
    CLIError settings;
    std::optional<CLIError> save;
  } cases[] = {
      {0, "not json", "", {std::nullopt, "morvel exited with status 0"}, std::nullopt},
      {1, doc, "Error: boom\n", {std::nullopt, "boom"}, CLIError{std::nullopt, "boom"}},
      {1, R"({"error":{"key":"server.bind","message":"bad address"}})", "",
       {std::nullopt, "morvel exited with status 1"}, CLIError{"server.bind", "bad address"}},
      {1, R"({"error":{"key":null,"message":"unexpected settings JSON"}})", "",
       {std::nullopt, "morvel exited with status 1"}, CLIError{std::nullopt, "unexpected settings JSON"}},
      {1, "garbage", "Error: can't write config.toml\n", {std::nullopt, "can't write config.toml"},
       CLIError{std::nullopt, "can't write config.toml"}},
  };
  for (const auto& c : cases) {
    const cli::Output out{c.status, c.out, QString::fromUtf8(c.err)};
    const auto settings = cli::settingsFrom(out);
    ASSERT_TRUE(std::holds_alternative<CLIError>(settings)) << c.out.constData();
    EXPECT_EQ(std::get<CLIError>(settings), c.settings) << c.out.constData();
    EXPECT_EQ(cli::saveResultFrom(out), c.save) << c.out.constData();
  }
  EXPECT_EQ(cli::allowLoginResultFrom({0, {}, {}}), std::nullopt);
  EXPECT_EQ(cli::allowLoginResultFrom({1, {}, QStringLiteral("Error: can't read x\n")}), QStringLiteral("can't read x"));
  // The -- ends the options, so a login that begins with a dash is passed as a value.
  EXPECT_EQ(cli::allowLoginArguments(QStringLiteral("-rf")),
            (QStringList{QStringLiteral("settings"), QStringLiteral("allow-login"), QStringLiteral("--"),
                         QStringLiteral("-rf")}));
}

TEST(MorvelCli, FailedStartsAndTimeLimitsNameWhatRan) {
  EXPECT_EQ(cli::lastLine(cli::notStarted(QStringLiteral("/nope/morvel"), QStringLiteral("No such file or directory"))),
            QStringLiteral("Couldn't run /nope/morvel: No such file or directory"));
  // The message is built from the arguments and the limit, and the status of -1 makes settingsFrom
  // return it as an error.
  const auto out = cli::timedOut(cli::settingsGetArguments(), std::chrono::seconds(30));
  EXPECT_EQ(out.status, -1);
  EXPECT_EQ(std::get<CLIError>(cli::settingsFrom(out)),
            (CLIError{std::nullopt, QStringLiteral("morvel settings get didn't finish within 30 s and was stopped.")}));
}

TEST(MorvelCli, HttpAnswers) {
  EXPECT_TRUE(cli::netFrom(200, R"({"state":"running","https":true})"));
  EXPECT_FALSE(cli::netFrom(500, R"({"state":"running"})"));
  EXPECT_FALSE(cli::netFrom(200, "<html>"));
  // A JSON null is a valid body but holds no visit, so the result is empty.
  EXPECT_FALSE(cli::visitFrom(200, "null"));
  EXPECT_FALSE(cli::visitFrom(403, R"({"login":"a","name":"b","at":1})"));
  EXPECT_TRUE(cli::visitFrom(200, R"({"login":"a","name":"b","user_agent":null,"at":1})"));

  // A transport error is answered as it is. 202 is success and gives no message; for the failures
  // the server's message is used if it is a string, so 7 falls back to the fixed text.
  const struct {
    std::optional<QString> transport;
    int status;
    QByteArray body;
    std::optional<QString> result;
  } logouts[] = {
      {std::nullopt, 202, "", std::nullopt},
      {std::nullopt, 409,
       R"({"error":{"code":"net_not_running","message":"The Tailscale connection isn't running."}})",
       QStringLiteral("The Tailscale connection isn't running.")},
      {std::nullopt, 500, "oops", QStringLiteral("Couldn't sign out.")},
      {std::nullopt, 404, R"({"error":{"message":7}})", QStringLiteral("Couldn't sign out.")},
      {QStringLiteral("Connection refused"), 0, "", QStringLiteral("Connection refused")},
  };
  for (const auto& c : logouts) EXPECT_EQ(cli::netLogoutFrom(c.transport, c.status, c.body), c.result) << c.status;
}
