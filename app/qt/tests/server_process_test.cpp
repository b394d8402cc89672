// The Qt ports on their own: the connection test, the launched server's descriptors, its exit
// status, and the lifeline. Stand-in scripts play the server here; the real one is in app/tests.

#include "server_process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QTcpServer>

#include "qt_ports.hpp"
#include "support/app_home.hpp"
#include "support/qt_print.hpp"
#include "support/qt_wait.hpp"

using tavernel::Paths;
using tavernel_test::AppHome;
using tavernel_test::waitFor;

namespace {

// Changes the caller's `env` in place before building Paths from it, so the launched program is
// the script. The script finds the test's home in $HOME and leaves its results there.
Paths withStandIn(const AppHome& h, QProcessEnvironment& env, const char* script) {
  h.dir.write("standin", script);
  const QString path = h.home + QStringLiteral("/standin");
  ::chmod(path.toLocal8Bit().constData(), 0755);
  env.insert(QStringLiteral("MORVEL_BIN"), path);
  return Paths(env, QString());
}

}  // namespace

TEST(QtPorts, IsListeningTellsATakenPortFromAFreeOne) {
  tavernel_test::qtApp();
  QTcpServer server;
  // Port 0 lets the system pick a free port, which serverPort() then reports.
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  AppHome h;
  const Paths paths(h.env(), QString());
  tavernel::QtSupervisorPorts ports(paths);
  const struct {
    quint16 port;
    bool listening;
  } cases[] = {{server.serverPort(), true}, {static_cast<quint16>(tavernel_test::freePort()), false}};
  for (const auto& c : cases) {
    std::optional<bool> answer;
    ports.isListening(QStringLiteral("127.0.0.1"), c.port, [&](bool b) { answer = b; });
    ASSERT_TRUE(waitFor([&] { return answer.has_value(); }, 5000));
    EXPECT_EQ(*answer, c.listening) << c.port;
  }
}

TEST(QtPorts, TheServerGetsTheLogOnItsOutputsAndNothingElse) {
  tavernel_test::qtApp();
  AppHome h;
  auto env = h.env();
  // The script writes a line to each output, lists its open descriptors and kills itself. Inside
  // the command substitution `$$` is still the main shell's id, so the list shows that shell's
  // descriptors. It is kept in a variable first, because redirecting to the `fds` file while
  // listing could replace the log on descriptor 1.
  const Paths paths = withStandIn(h, env,
                                  "#!/bin/bash\necho \"out $* pipe=$MORVEL_PARENT_PIPE\"\necho err >&2\n"
                                  "fds=$(for f in /proc/$$/fd/*; do echo \"${f##*/} $(readlink $f)\"; done)\n"
                                  "echo \"$fds\" > \"$HOME/fds\"\n"
                                  "kill -9 $$\n");
  std::optional<int> status;
  bool signalled = false;
  tavernel::ProcessEvents events{[&](int s, bool bySignal) {
                                   status = s;
                                   signalled = bySignal;
                                 },
                                 [](const QString&) {}};
  tavernel::Launched launched = tavernel::launchServer(paths, events);
  ASSERT_TRUE(launched.process) << launched.error.toStdString();
  ASSERT_TRUE(waitFor([&] { return status.has_value(); }));
  EXPECT_EQ(*status, 9);  // killed by SIGKILL
  EXPECT_TRUE(signalled);

  const std::string log = morvel_test::read_file(h.logFile());
  // The match begins at the end of the log's " ---" line, so the script's output has to follow it
  // directly. It also fixes the order of the arguments, with `serve` after the global ones, and
  // has both outputs in one file in the order written.
  EXPECT_NE(log.find(" ---\nout --config " + h.home.toStdString() + "/config --data " + h.home.toStdString() +
                     "/data serve pipe=1\nerr\n"),
            std::string::npos)
      << log;
  // Standard input is the lifeline pipe, the log is only on 1 and 2: no other descriptor leaked.
  std::map<std::string, std::string> fds;
  std::istringstream lines(morvel_test::read_file(h.dir / "fds"));
  // Each line is a descriptor number and its link target, read as a pair.
  for (std::string fd, target; lines >> fd >> target;) fds[fd] = target;
  EXPECT_EQ(fds["1"], h.logFile().string());
  EXPECT_EQ(fds["2"], h.logFile().string());
  EXPECT_EQ(fds["0"].rfind("pipe:", 0), 0u);
  // A pipe's link target carries its inode number, so equal targets mean the same pipe. A second
  // descriptor on the lifeline would show up here.
  for (const auto& [fd, target] : fds) {
    if (fd != "1" && fd != "2") {
      EXPECT_NE(target, h.logFile().string()) << fd;
    }
    if (fd != "0") {
      EXPECT_NE(target, fds["0"]) << fd;
    }
  }
}

TEST(QtPorts, ReleasingTheProcessClosesTheLifeline) {
  AppHome h;
  auto env = h.env();
  tavernel_test::qtApp();
  // `cat` returns only at the end of its input, which comes when the write end of the lifeline
  // closes. The `closed` file therefore proves that closing.
  const Paths paths = withStandIn(h, env, "#!/bin/sh\ncat > /dev/null\necho closed > \"$HOME/closed\"\n");
  bool exited = false;
  tavernel::Launched launched = tavernel::launchServer(paths, {[&](int, bool) { exited = true; }, [](const QString&) {}});
  ASSERT_TRUE(launched.process);
  // The condition never holds, so this waits the full 300 ms, long enough to see that the script
  // stays up while the lifeline is open.
  waitFor([] { return false; }, 300);
  EXPECT_TRUE(launched.process->running());
  // The destructor drops the receiver of the exit event before it closes the write channel, and
  // leaves the running process to the application object.
  launched.process.reset();
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(h.dir / "closed"); }));
  // The file appears before the script has ended, so a wrongly reported exit gets another 200 ms
  // to arrive.
  waitFor([] { return false; }, 200);
  EXPECT_FALSE(exited);  // a released process reports nothing
}

TEST(QtPorts, AMissingProgramFailsToStart) {
  tavernel_test::qtApp();
  AppHome h;
  auto env = h.env();
  env.insert(QStringLiteral("MORVEL_BIN"), h.home + QStringLiteral("/nope"));
  std::optional<QString> failure;
  tavernel::Launched launched =
      tavernel::launchServer(Paths(env, QString()), {[](int, bool) {}, [&](const QString& e) { failure = e; }});
  // A failed start can show in two ways: at once, with no process and the text in `error`, or
  // later through the failedToStart callback. The test accepts either.
  if (launched.process) {
    ASSERT_TRUE(waitFor([&] { return failure.has_value(); }));
  }
  const QString error = launched.process ? *failure : launched.error;
  EXPECT_TRUE(error.contains(QStringLiteral("No such file"))) << error.toStdString();
}
