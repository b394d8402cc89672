// MorvelCLI runs of the real `morvel` and of stand-ins for what it can't show (a hang, a flood).

#include "cli_runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QFile>

#include "support/app_home.hpp"
#include "support/qt_print.hpp"
#include "support/qt_wait.hpp"

using tavernel::CLIError;
using tavernel::ConfigSettings;
using tavernel::Paths;
using tavernel_test::AppHome;
using tavernel_test::waitFor;

namespace cli = tavernel::MorvelCLI;

namespace {

// Turns a call that answers through a callback into one that returns its answer: the callback
// fills `result` while waitFor waits, up to 60 s. Callers name T themselves, because it can't be
// deduced from a lambda passed as a std::function.
template <typename T>
T runToEnd(const std::function<void(QObject*, std::function<void(T)>)>& call) {
  tavernel_test::qtApp();
  QObject context;
  std::optional<T> result;
  call(&context, [&](T r) { result = std::move(r); });
  EXPECT_TRUE(waitFor([&] { return result.has_value(); }, 60000));
  return std::move(*result);
}

// Writes the script into the test's home and gives it the execute permission it needs to be run as
// a program. The returned path goes into MORVEL_BIN, which selects the program a run starts.
QString standIn(const AppHome& h, const char* name, const char* script) {
  const QString path = h.home + QLatin1Char('/') + QLatin1String(name);
  h.dir.write(name, script);
  ::chmod(path.toLocal8Bit().constData(), 0755);
  return path;
}

}  // namespace

TEST(CliRunner, SettingsSaveAndAllowLoginWithTheRealServer) {
  AppHome h;
  const Paths paths(h.env(), QString());
  auto settings = [&] {
    return runToEnd<std::variant<ConfigSettings, CLIError>>(
        [&](QObject* c, auto done) { cli::settings(paths, c, std::move(done)); });
  };
  // Read before config.toml exists: that is an ordinary answer with `exists` false, and it already
  // names the path the file will have.
  auto fresh = settings();
  ASSERT_TRUE(std::holds_alternative<ConfigSettings>(fresh)) << std::get<CLIError>(fresh).message.toStdString();
  EXPECT_FALSE(std::get<ConfigSettings>(fresh).exists);
  EXPECT_EQ(std::get<ConfigSettings>(fresh).configFile, h.home + QStringLiteral("/config/config.toml"));

  // A refused update comes back with the server's key; nothing is written.
  tavernel::SettingsUpdate update;
  // An inbox without a library is refused here. The same update object then gains a library, an
  // address and `keepTo` below, and is accepted.
  update.folders.push_back({std::nullopt, QStringLiteral("In"), QStringLiteral("inbox"), h.home + QStringLiteral("/In"),
                            std::nullopt});
  auto refused = runToEnd<std::optional<CLIError>>([&](QObject* c, auto done) { cli::save(paths, update, c, done); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->key, QStringLiteral("folder"));

  update.folders.push_back({std::nullopt, QStringLiteral("Lib"), QStringLiteral("library"),
                            h.home + QStringLiteral("/Lib"), 5});
  update.bind = QStringLiteral("127.0.0.1:9999");
  update.keepTo = QStringLiteral("Lib");
  EXPECT_EQ(runToEnd<std::optional<CLIError>>([&](QObject* c, auto done) { cli::save(paths, update, c, done); }),
            std::nullopt);

  // A login that starts with "-" is a login, not an option.
  for (const char* login : {"-dj@example.com", "--help", "dj2@example.com"}) {
    // Each call adds to the logins already allowed, so the list read back below holds all three in
    // this order.
    EXPECT_EQ(runToEnd<std::optional<QString>>(
                  [&](QObject* c, auto done) { cli::allowLogin(paths, QString::fromUtf8(login), c, done); }),
              std::nullopt)
        << login;
  }
  const auto saved = settings();
  ASSERT_TRUE(std::holds_alternative<ConfigSettings>(saved));
  const auto& s = std::get<ConfigSettings>(saved);
  EXPECT_TRUE(s.exists);
  EXPECT_EQ(s.bind, QStringLiteral("127.0.0.1:9999"));
  EXPECT_EQ(s.allowedLogins, (QStringList{QStringLiteral("-dj@example.com"), QStringLiteral("--help"),
                                          QStringLiteral("dj2@example.com")}));
  EXPECT_EQ(s.folders.size(), 2);
  // Index 1 is the library, pushed after the inbox; its 5 shows that the settle time survives the
  // round trip.
  EXPECT_EQ(s.folders[1].settleSeconds, 5);

  // A config.toml that doesn't validate still reads, with its error.
  h.dir.write("config/config.toml", "[server]\nbind = \"nowhere\"\n");
  const auto broken = settings();
  ASSERT_TRUE(std::holds_alternative<ConfigSettings>(broken));
  // The error sits inside ConfigSettings; the CLIError alternative is for a run that gave no
  // settings at all.
  ASSERT_TRUE(std::get<ConfigSettings>(broken).error);
}

TEST(CliRunner, FailuresOfTheProgramItself) {
  AppHome h;
  auto env = h.env();
  env.insert(QStringLiteral("MORVEL_BIN"), h.home + QStringLiteral("/missing/morvel"));
  const auto missing = runToEnd<std::variant<ConfigSettings, CLIError>>(
      [&](QObject* c, auto done) { cli::settings(Paths(env, QString()), c, std::move(done)); });
  ASSERT_TRUE(std::holds_alternative<CLIError>(missing));
  // Only the start of the message is compared, as the reason after the colon comes from the
  // system.
  EXPECT_TRUE(std::get<CLIError>(missing).message.startsWith(QStringLiteral("Couldn't run ") + h.home +
                                                             QStringLiteral("/missing/morvel: ")))
      << std::get<CLIError>(missing).message.toStdString();

  // Output that isn't a document, standard error that isn't UTF-8.
  env.insert(QStringLiteral("MORVEL_BIN"),
             standIn(h, "garbled", "#!/bin/sh\necho '{\"config_file\": 1}'\nprintf 'Error: caf\\351\\n' >&2\nexit 0\n"));
  const auto garbled = runToEnd<std::variant<ConfigSettings, CLIError>>(
      [&](QObject* c, auto done) { cli::settings(Paths(env, QString()), c, std::move(done)); });
  // The script exits with 0, so the failure comes from `config_file` being a number. The message
  // is then taken from standard error, without its "Error: " prefix and with the invalid byte \351
  // replaced by U+FFFD.
  EXPECT_EQ(std::get<CLIError>(garbled).message, QStringLiteral("caf\uFFFD"));
}

TEST(CliRunner, AHungRunIsKilledAfterItsLimit) {
  AppHome h;
  auto env = h.env();
  // The shell writes its own process id and then becomes `sleep` through exec, which keeps that
  // id. So the id in the file is that of the very process the runner has to kill.
  env.insert(QStringLiteral("MORVEL_BIN"), standIn(h, "hang", "#!/bin/sh\necho $$ > \"$HOME/pid\"\nexec sleep 600\n"));
  const auto out = runToEnd<cli::Output>([&](QObject* c, auto done) {
    cli::run(Paths(env, QString()), cli::settingsGetArguments(), std::nullopt, c, std::move(done),
             std::chrono::milliseconds(1500));
  });
  // The limit is reported in whole seconds, rounded down: 1500 ms reads as 1 s.
  EXPECT_EQ(cli::lastLine(out), QStringLiteral("morvel settings get didn't finish within 1 s and was stopped."));
  // An empty file gives 0, which the next assertion reports; std::stoi would throw on an empty
  // string.
  const pid_t pid = morvel_test::read_file(h.dir / "pid").empty() ? 0 : std::stoi(morvel_test::read_file(h.dir / "pid"));
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only asks whether the process exists. A zombie still counts as
  // existing, so a failure here shows that it was reaped too.
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
}

TEST(CliRunner, LargeInputAndOutputFlowTogether) {
  AppHome h;
  auto env = h.env();
  // `tee` copies its input to standard output and, through /dev/stderr, to standard error.
  env.insert(QStringLiteral("MORVEL_BIN"), standIn(h, "echo", "#!/bin/sh\nexec tee /dev/stderr\n"));
  // 4 MiB is far more than a pipe holds. A runner that wrote all its input before reading would
  // hang: `tee` would block on its full outputs and stop taking input.
  const QByteArray input(4 << 20, 'x');
  const auto out = runToEnd<cli::Output>([&](QObject* c, auto done) {
    cli::run(Paths(env, QString()), {}, input, c, std::move(done));
  });
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.standardOutput.size(), input.size());
  EXPECT_EQ(out.standardError.size(), input.size());
}
