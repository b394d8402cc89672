// The built `tavernel` supervising the built `morvel` on a free port, in a scratch home.

#include <gtest/gtest.h>

#include <QStandardPaths>
#include <QThread>

#include "support/qt_print.hpp"
#include "support_run.hpp"

using tavernel_test::AppHome;
using tavernel_test::eventually;
using tavernel_test::gone;
using tavernel_test::modeOf;
using tavernel_test::TavernelRun;

namespace {

const QString k_starting_line = QStringLiteral("Tavernel: Tavernel is starting\u2026");
const QString k_running_line = QStringLiteral("Tavernel: Tavernel is running");
const QString k_stopped_line = QStringLiteral("Tavernel: Tavernel is stopped");

QString bindOf(int port) { return QStringLiteral("127.0.0.1:%1").arg(port); }

// Each test holds its own application object.
class Tavernel : public ::testing::Test {
  tavernel_test::TestApp app_;
};

// A scratch home whose config.toml has the server listen on a free port.
struct Configured {
  Configured() { h.writeConfig(bindOf(port)); }
  AppHome h;
  const int port = tavernel_test::freePort();
};

// The environment of a run whose server is a stand-in: settings with a free port, and `serve`
// running the shell command `serve` (the real server always honours SIGTERM and its lifeline).
QProcessEnvironment standInServer(const AppHome& h, const std::string& serve) {
  const std::string script =
      "#!/bin/sh\n"
      "case \"$*\" in\n"
      "  *'settings get'*) printf '{\"config_file\":\"c\",\"exists\":true,\"bind\":\"127.0.0.1:" +
      std::to_string(tavernel_test::freePort()) +
      "\",\"folders\":[],\"allowed_logins\":[]}\\n' ;;\n"
      "  *serve*) " + serve + " ;;\n"
      "esac\n";
  h.dir.write("standin", script);
  ::chmod((h.dir / "standin").c_str(), 0755);
  auto env = h.env();
  env.insert(QStringLiteral("MORVEL_BIN"), h.home + QStringLiteral("/standin"));
  return env;
}

}  // namespace

TEST_F(Tavernel, RunsRestartsAfterACrashAndQuitsWithItsServer) {
  Configured c;
  const AppHome& h = c.h;
  const int port = c.port;
  TavernelRun app(h);
  ASSERT_TRUE(app.waitLine(k_starting_line));
  ASSERT_TRUE(app.waitLine(k_running_line));
  EXPECT_EQ(tavernel_test::httpStatus(port), 200);
  const pid_t first = app.serverPid();
  ASSERT_GT(first, 0);

  ::kill(first, SIGKILL);
  ASSERT_TRUE(app.waitLine(k_starting_line));
  ASSERT_TRUE(app.waitLine(k_running_line));
  const pid_t second = app.serverPid();
  EXPECT_NE(second, first);
  EXPECT_EQ(tavernel_test::httpStatus(port), 200);

  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(), 0);
  EXPECT_TRUE(app.waitLine(k_stopped_line, 1000));
  EXPECT_EQ(app.printed(), k_starting_line + '\n' + k_running_line + '\n' + k_starting_line + '\n' + k_running_line + '\n' + k_stopped_line +
                               '\n');
  EXPECT_TRUE(eventually([&] { return gone(second); }));
  EXPECT_EQ(tavernel_test::httpStatus(port), 0);

  // Both launches wrote their marker; the log and its folder are private.
  const std::string log = morvel_test::read_file(h.logFile());
  const auto marker = log.find("--- Tavernel app starting the server, ");
  ASSERT_NE(marker, std::string::npos) << log;
  EXPECT_NE(log.find("--- Tavernel app starting the server, ", marker + 1), std::string::npos) << log;
  EXPECT_NE(log.find("listening on http://" + bindOf(port).toStdString()), std::string::npos) << log;
  EXPECT_EQ(modeOf(h.logFile()), 0600u);
  EXPECT_EQ(modeOf(h.logFile().parent_path()), 0700u);
}

TEST_F(Tavernel, AKilledAppStopsItsServerThroughTheLifeline) {
  Configured c;
  const AppHome& h = c.h;
  TavernelRun app(h);
  ASSERT_TRUE(app.waitLine(k_running_line));
  const pid_t server = app.serverPid();
  ASSERT_GT(server, 0);
  app.signal(SIGKILL);
  app.waitExit();
  EXPECT_TRUE(eventually([&] { return gone(server); }));
  EXPECT_TRUE(eventually([&] { return morvel_test::read_file(h.logFile()).find("the Tavernel app closed") !=
                                      std::string::npos; }));
}

TEST_F(Tavernel, StartUpProblemsGiveTheirLines) {
  AppHome h;
  {
    TavernelRun app(h);  // no config.toml
    EXPECT_TRUE(app.waitLine(QStringLiteral("Tavernel: Choose your folders to start")));
    app.signal(SIGINT);
    EXPECT_EQ(app.waitExit(), 0);
    EXPECT_EQ(app.printed(), k_starting_line + QStringLiteral("\nTavernel: Choose your folders to start\n"));
  }

  const int port = tavernel_test::freePort();
  h.writeConfig(bindOf(port));
  const auto config = h.dir / "config" / "config.toml";
  std::string text = morvel_test::read_file(config);
  const std::string good = morvel_test::read_file(config);
  text.replace(text.find(bindOf(port).toStdString()), bindOf(port).size(), "nowhere");
  h.dir.write("config/config.toml", text);
  {
    TavernelRun app(h);
    EXPECT_TRUE(app.waitLine(QStringLiteral("Tavernel: Tavernel stopped with a problem: config.toml: server.bind: "
                                            "\"nowhere\" is not an address like 127.0.0.1:8686")));
    app.signal(SIGTERM);
    EXPECT_EQ(app.waitExit(), 0);
  }

  h.dir.write("config/config.toml", good);
  TavernelRun first(h);
  ASSERT_TRUE(first.waitLine(k_running_line));
  {
    // A second start hands over to the running copy and ends: no second icon, no second server.
    QProcess again;
    again.setProcessEnvironment(h.env());
    again.start(h.tavernel, {});
    ASSERT_TRUE(again.waitForFinished(15000));
    EXPECT_EQ(again.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(again.exitCode(), 0) << again.readAllStandardError().toStdString();
    EXPECT_EQ(again.readAllStandardOutput(), QByteArray());
  }
  {
    // Something else on the port (a server started in a terminal, another session's app).
    QProcessEnvironment elsewhere = h.env();
    elsewhere.insert(QStringLiteral("XDG_RUNTIME_DIR"), h.home + QStringLiteral("/run-elsewhere"));
    TavernelRun second(h, elsewhere);
    EXPECT_TRUE(second.waitLine(QStringLiteral("Tavernel: Tavernel stopped with a problem: Port %1 is in use. Is "
                                               "Tavernel already running in a terminal? Stop it, then choose Restart "
                                               "Server.")
                                    .arg(port)));
    EXPECT_EQ(second.serverPid(), 0);
    second.signal(SIGTERM);
    EXPECT_EQ(second.waitExit(), 0);
  }
  EXPECT_EQ(tavernel_test::httpStatus(port), 200);  // the first one is untouched
}

TEST_F(Tavernel, LaunchMovesTheOldLogRotatesALargeOneAndRepairsTheLoginItem) {
  Configured c;
  const AppHome& h = c.h;
  h.dir.write("state/morvel/morvel.log", std::string(10'000'001, 'x'));
  ::chmod((h.dir / "state/morvel/morvel.log").c_str(), 0644);
  h.dir.write("xdg-config/autostart/app.tavernel.desktop",
              "[Desktop Entry]\nType=Application\nName=Tavernel\nExec=\"" + h.home.toStdString() + "/gone/tavernel\"\n");
  TavernelRun app(h);
  ASSERT_TRUE(app.waitLine(k_running_line));

  const auto rotated = h.logFile().string() + ".1";
  EXPECT_EQ(std::filesystem::file_size(rotated), 10'000'001u);
  EXPECT_LT(std::filesystem::file_size(h.logFile()), 100'000u);
  EXPECT_EQ(modeOf(rotated), 0600u);
  EXPECT_EQ(modeOf(h.logFile()), 0600u);
  EXPECT_FALSE(std::filesystem::exists(h.dir / "state" / "morvel"));

  const std::string entry = morvel_test::read_file(h.dir / "xdg-config/autostart/app.tavernel.desktop");
  const std::string self = std::filesystem::canonical(h.tavernel.toStdString()).string();
  EXPECT_NE(entry.find("Exec=\"" + self + "\"\n"), std::string::npos) << entry;
  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(), 0);
}

TEST_F(Tavernel, AServerThatIgnoresSigtermIsKilledAtQuit) {
  AppHome h;
  // A stand-in: the real server always honours SIGTERM.
  TavernelRun app(h, standInServer(h, "trap '' TERM; exec sleep 600"));
  ASSERT_TRUE(app.waitLine(k_starting_line));
  ASSERT_TRUE(eventually([&] { return app.serverPid("600") != 0; }));
  const pid_t server = app.serverPid("600");
  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(20000), 0);
  EXPECT_TRUE(app.waitLine(k_stopped_line, 1000));
  EXPECT_TRUE(eventually([&] { return gone(server); }, 2000));
}

namespace {

// An X server of the test's own (Xvfb), for a `tavernel` on Qt's xcb platform; killed to play its loss.
class XServer {
 public:
  XServer() {
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty()) return;
    x_.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                    QStringLiteral("1280x720x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    if (!x_.waitForStarted(10000)) return;
    if (!eventually([&] {
          x_.waitForReadyRead(100);
          return x_.canReadLine();
        }))
      return;
    display_ = QLatin1Char(':') + QString::fromUtf8(x_.readLine()).trimmed();
  }
  ~XServer() { lose(); }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  bool running() const { return !display_.isEmpty(); }
  // The app's environment on this display.
  QProcessEnvironment on(QProcessEnvironment env) const {
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DISPLAY"), display_);
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // Qt leaves through exit() with every object of the app alive: nothing to learn from a leak check.
    env.insert(QStringLiteral("ASAN_OPTIONS"), env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
    return env;
  }
  void lose() {
    x_.kill();
    x_.waitForFinished(10000);
  }

 private:
  QProcess x_;
  QString display_;
};

// A process left stopped by the test ends with it.
struct KillsAtEnd {
  pid_t pid = 0;
  ~KillsAtEnd() {
    if (pid > 0 && !gone(pid)) ::kill(pid, SIGKILL);
  }
};

}  // namespace

// When the X server goes away the app ends (Qt leaves with status 1), and its server with it at
// once, as at Quit: here a stand-in that would outlive the lifeline.
TEST_F(Tavernel, AServerStopsAtOnceWhenTheXServerGoes) {
  XServer x;
  if (!x.running()) GTEST_SKIP() << "needs Xvfb";
  AppHome h;
  TavernelRun app(h, x.on(standInServer(h, "exec sleep 601")));
  ASSERT_TRUE(app.waitLine(k_starting_line));
  ASSERT_TRUE(eventually([&] { return app.serverPid("601") != 0; }));
  const pid_t server = app.serverPid("601");

  x.lose();
  EXPECT_EQ(app.waitExit(20000), 1);
  EXPECT_TRUE(eventually([&] { return gone(server); }));
}

// The X server goes while the server answers nothing (stopped by SIGSTOP; the app's HTTP thread
// asks it for its page every 0.5 s meanwhile): the app's exit, which the library's other threads
// outlive into its teardown, doesn't wait for it. Round after round the app ends with status 1, no
// crash, before its frozen server; that gets its SIGTERM when it runs again, and SIGKILL after the
// supervisor's pauses when it doesn't. TAVERNEL_X_LOSS_ROUNDS asks for more rounds.
TEST_F(Tavernel, TheAppEndsWithoutWaitingForAFrozenServerWhenTheXServerGoes) {
  const int asked = qEnvironmentVariableIntValue("TAVERNEL_X_LOSS_ROUNDS");
  const int rounds = asked > 0 ? asked : 12;
  for (int round = 0; round < rounds && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    XServer x;
    if (!x.running()) GTEST_SKIP() << "needs Xvfb";
    AppHome h;
    TavernelRun app(h, x.on(standInServer(h, "exec sleep 602")));
    ASSERT_TRUE(app.waitLine(k_starting_line));
    ASSERT_TRUE(eventually([&] { return app.serverPid("602") != 0; }));
    KillsAtEnd server{app.serverPid("602")};
    ::kill(server.pid, SIGSTOP);
    // The loss at a different moment of the app's polls each round.
    QThread::msleep(static_cast<unsigned long>(round * 70 % 700));
    x.lose();
    EXPECT_EQ(app.waitExit(20000), 1);
    EXPECT_FALSE(gone(server.pid));  // the app didn't wait for it
    if (round > 0) ::kill(server.pid, SIGCONT);  // else the SIGKILL comes
    EXPECT_TRUE(eventually([&] { return gone(server.pid); }));
  }
}
