// The supervisor on hand-driven ports: every wait is a pending callback that the test answers.

#include "tavernel_core/supervisor.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "support/pending.hpp"
#include "support/qt_print.hpp"

using tavernel::CLIError;
using tavernel::ConfigSettings;
using tavernel::State;
using Kind = tavernel::State::Kind;

namespace {

// What happened to one launched process; outlives the process object.
struct Record {
  int terms = 0;
  int kills = 0;
  // Cleared by the test alone. terminate() and kill() just count, so a server that has been asked
  // to end goes on running until the test says otherwise.
  bool running = true;
};

// Counts itself in `live` for as long as the object exists, which shows whether the supervisor has
// let go of its process. It holds references into Ports, so it must be destroyed before Ports is.
struct FakeProcess final : tavernel::ServerProcess {
  FakeProcess(int& live, Record& record) : live(live), record(record) { ++live; }
  ~FakeProcess() override { --live; }
  void terminate() override { ++record.terms; }
  void kill() override { ++record.kills; }
  bool running() const override { return record.running; }
  int& live;
  Record& record;
};

struct Ports final : tavernel::SupervisorPorts {
  // In seconds, moved by the tests alone; running a sleep doesn't advance it.
  double clock = 1000;
  std::deque<std::pair<double, std::function<void()>>> sleeps;
  std::deque<std::function<void(std::variant<ConfigSettings, CLIError>)>> settingsRuns;
  // The address is kept as "ip:port" text beside the callback, so a test can check what was
  // probed.
  std::deque<std::pair<QString, std::function<void(bool)>>> probes;
  std::deque<std::function<void(int)>> gets;
  // Kept after the process object is gone, which lets a test deliver an exit that arrives late.
  std::vector<tavernel::ProcessEvents> launches;
  // A deque, because each FakeProcess and some tests hold references to records: adding at the end
  // of a deque leaves those valid, whereas a growing vector would move its elements.
  std::deque<Record> records;
  int live = 0;
  std::optional<QString> logLine;
  bool failLaunch = false;
  int lifetimeStarts = 0;

  double now() override { return clock; }
  void sleep(double s, std::function<void()> done) override { sleeps.emplace_back(s, std::move(done)); }
  void readSettings(std::function<void(std::variant<ConfigSettings, CLIError>)> done) override {
    settingsRuns.push_back(std::move(done));
  }
  void isListening(const QString& ip, quint16 port, std::function<void(bool)> done) override {
    probes.emplace_back(ip + QLatin1Char(':') + QString::number(port), std::move(done));
  }
  void get(const QUrl&, std::function<void(int)> done) override { gets.push_back(std::move(done)); }
  tavernel::Launched launch(tavernel::ProcessEvents events) override {
    // A failed launch returns no process, only the reason, and leaves neither events nor a record
    // behind.
    if (failLaunch) return {nullptr, QStringLiteral("No such file or directory")};
    launches.push_back(std::move(events));
    return {std::make_unique<FakeProcess>(live, records.emplace_back()), {}};
  }
  std::optional<QString> lastLogLines() override { return logLine; }
  void startLifetimeTasks() override { ++lifetimeStarts; }

  // Returns by value, so a callback stays alive while it runs, even if it queues another wait in
  // the same deque.
  template <typename Q>
  static auto take(Q& q) {
    return tavernel_test::takeFront(q);
  }
  void answerSettings(std::variant<ConfigSettings, CLIError> r) { take(settingsRuns)(std::move(r)); }
  void answerProbe(bool taken) { take(probes).second(taken); }
  void answerGet(int status) { take(gets)(status); }
  // Ends one wait at once and returns the length that was asked for, so a test can check the delay
  // after its effects have happened.
  double runSleep() {
    auto [s, f] = take(sleeps);
    f();
    return s;
  }
  // Reports an exit for the latest launch, whether or not the supervisor still holds that process.
  // The record's `running` is not touched.
  void exitLast(int status, bool signalled = false) { launches.back().exited(status, signalled); }
};

// Settings that let a start go through: the file exists, has no error set here and binds to an
// IPv4 address that gets probed. The tests change single fields from there.
ConfigSettings settings(const QString& bind = QStringLiteral("127.0.0.1:8686")) {
  ConfigSettings s;
  s.configFile = QStringLiteral("/c/config.toml");
  s.exists = true;
  s.bind = bind;
  return s;
}

struct Fixture {
  // Declared before the supervisor so that it is destroyed after it; the supervisor and its
  // process refer to these ports.
  Ports ports;
  tavernel::Supervisor sup{ports};
  std::vector<QString> lines;
  Fixture() {
    sup.onState = [this](const State& s) { lines.push_back(s.line()); };
  }
  // `n` unrequested exits, each followed by its restart delay and the next launch.
  void crashAndRelaunch(int n) {
    // The clock stands still, so all n exits fall into the same minute. Each round ends at the
    // launch with its readiness request unanswered, which leaves the state at starting.
    for (int i = 0; i < n; ++i) {
      ports.exitLast(1);
      ports.runSleep();
      ports.answerSettings(settings());
      ports.answerProbe(false);
    }
  }
  // start, settings answered, port free, process launched, readiness answered 200.
  void bringUp() {
    sup.start();
    ports.answerSettings(settings());
    ports.answerProbe(false);
    ports.answerGet(200);
    // A failed ASSERT leaves only this function; the calling test goes on.
    ASSERT_EQ(sup.state().kind, Kind::running);
  }
};

}  // namespace

TEST(Supervisor, StartResultsAndTheirLines) {
  CLIError keyed{QStringLiteral("server.bind"), QStringLiteral("expected host:port")};
  CLIError keyless{std::nullopt, QStringLiteral("expected `=`")};
  // A failed command is shown with its own message. An error inside the settings is prefixed with
  // the file's name and, if there is one, the key: "config.toml: server.bind: expected host:port".
  // A missing file is no error but a request for setup.
  const struct {
    std::variant<ConfigSettings, CLIError> answer;
    const char* line;
  } cases[] = {
      {CLIError{std::nullopt, QStringLiteral("Couldn't run /x/morvel: No such file or directory")},
       "Tavernel: Tavernel stopped with a problem: Couldn't run /x/morvel: No such file or directory"},
      {[] { auto s = settings(); s.exists = false; return s; }(), "Tavernel: Choose your folders to start"},
      {[&] { auto s = settings(); s.error = keyed; return s; }(),
       "Tavernel: Tavernel stopped with a problem: config.toml: server.bind: expected host:port"},
      {[&] { auto s = settings(); s.error = keyless; return s; }(),
       "Tavernel: Tavernel stopped with a problem: config.toml: expected `=`"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.sup.start();
    f.ports.answerSettings(c.answer);
    // Exactly two announcements, starting and then the outcome. ASSERT rather than EXPECT, as the
    // next lines index into the list.
    ASSERT_EQ(f.lines.size(), 2u);
    EXPECT_EQ(f.lines[0], QStringLiteral("Tavernel: Tavernel is starting\u2026"));
    EXPECT_EQ(f.lines[1], QString::fromUtf8(c.line));
    EXPECT_TRUE(f.ports.launches.empty());
    EXPECT_EQ(f.sup.wantsSetup(), f.lines[1].contains(QLatin1String("Choose")));
  }
}

TEST(Supervisor, PortInUseLaunchesNothingAndOtherAddressesAreNotProbed) {
  Fixture f;
  f.sup.start();
  f.ports.answerSettings(settings(QStringLiteral("127.0.0.1:9123")));
  ASSERT_EQ(f.ports.probes.front().first, QStringLiteral("127.0.0.1:9123"));
  f.ports.answerProbe(true);
  EXPECT_EQ(f.sup.state(), State::failed(QStringLiteral(
                               "Port 9123 is in use. Is Tavernel already running in a terminal? Stop it, then choose "
                               "Restart Server.")));
  EXPECT_TRUE(f.ports.launches.empty());
  // No sleep is pending, so a taken port isn't retried; the user has to choose Restart Server.
  EXPECT_TRUE(f.ports.sleeps.empty());

  // None of these reads as an IPv4 address with a port: a host name, an IPv6 address, a port above
  // 65535, a port with a sign and no port at all. The probe is skipped and the server launched
  // directly.
  for (const char* bind : {"localhost:8686", "[::1]:8686", "127.0.0.1:99999", "127.0.0.1:+80", "127.0.0.1"}) {
    Fixture g;
    g.sup.start();
    g.ports.answerSettings(settings(QString::fromUtf8(bind)));
    EXPECT_TRUE(g.ports.probes.empty()) << bind;
    EXPECT_EQ(g.ports.launches.size(), 1u) << bind;
  }
  EXPECT_EQ(tavernel::Supervisor::ipv4Address(QStringLiteral("0.0.0.0::8686")),
            (std::pair{QStringLiteral("0.0.0.0"), quint16{8686}}));
}

TEST(Supervisor, ReadinessAcceptsOnly200AndGivesUpAfter120Tries) {
  Fixture f;
  f.sup.start();
  f.ports.answerSettings(settings());
  f.ports.answerProbe(false);
  // The lifetime tasks start with the launch and don't wait for the server to be ready.
  EXPECT_EQ(f.ports.lifetimeStarts, 1);
  // Answers 119 tries, alternating 404 with 0; each asks for another half second, 59.5 seconds in
  // total. The 120th answer, after the loop, asks for no more.
  for (int i = 1; i < 120; ++i) {
    f.ports.answerGet(i % 2 ? 404 : 0);
    EXPECT_EQ(f.ports.runSleep(), 0.5);
  }
  f.ports.answerGet(503);
  EXPECT_TRUE(f.ports.sleeps.empty());
  EXPECT_TRUE(f.ports.gets.empty());
  // Giving up on readiness is not a failure: the process is kept and the state stays at starting.
  EXPECT_EQ(f.sup.state().kind, Kind::starting);
  f.ports.exitLast(1);  // only the exit changes it now
  EXPECT_EQ(f.sup.state().kind, Kind::starting);
  // The state is still starting, now because a restart is due, but the process itself has been
  // dropped.
  EXPECT_FALSE(f.sup.hasProcess());
}

TEST(Supervisor, CrashesRestartAfterGrowingDelaysUntilTheFourthInAMinute) {
  Fixture f;
  f.bringUp();
  f.ports.logLine = QStringLiteral("database is locked");
  // The delay doubles with each crash. The clock moves along, so the exits happen at 1000, 1002,
  // 1006 and 1014, all within one minute. Reaching running in between doesn't clear the count.
  for (double delay : {2.0, 4.0, 8.0}) {
    f.ports.exitLast(9);
    EXPECT_EQ(f.sup.state().kind, Kind::starting);
    // The process object is released at the exit already, not at the next launch.
    EXPECT_EQ(f.ports.live, 0);
    f.ports.clock += delay;
    EXPECT_EQ(f.ports.runSleep(), delay);
    f.ports.answerSettings(settings());
    f.ports.answerProbe(false);
    f.ports.answerGet(200);
    EXPECT_EQ(f.sup.state().kind, Kind::running);
  }
  f.ports.exitLast(9);
  EXPECT_EQ(f.sup.state(), State::failed(QStringLiteral("The server exited (status 9): database is locked")));
  EXPECT_TRUE(f.ports.sleeps.empty());
  // The first start and three restarts; the fourth exit launches nothing.
  EXPECT_EQ(f.ports.launches.size(), 4u);

  // Without a log line the status is named; a restart gives a fresh allowance.
  f.ports.logLine.reset();
  // No process is left after the failure, so the restart reads the settings straight away, with no
  // wait for a stop.
  f.sup.restart();
  f.ports.answerSettings(settings());
  f.ports.answerProbe(false);
  f.ports.exitLast(3);
  // Only the new crash is counted. Had the four old ones been kept, this exit would have failed at
  // once instead of asking for 2 seconds.
  EXPECT_TRUE(f.sup.crashes().size() == 1u);
  EXPECT_EQ(f.ports.sleeps.front().first, 2.0);
}

TEST(Supervisor, ACrashAfterTheWindowStartsAgainAtTwoSeconds) {
  Fixture f;
  f.bringUp();
  f.crashAndRelaunch(3);
  // The three crashes happened at 1000 and this one comes at 1061, so they have left the window.
  // They are removed from the list as well, which is why it holds one entry afterwards.
  f.ports.clock += 61;
  f.ports.exitLast(1);
  EXPECT_EQ(f.sup.state().kind, Kind::starting);
  EXPECT_EQ(f.ports.sleeps.front().first, 2.0);
  EXPECT_EQ(f.sup.crashes().size(), 1u);
}

// The fourth exit names how the server ended, with the log's latest problem when it has one and it
// may be the cause: a server killed from outside never wrote why, whatever error it outlived before.
TEST(Supervisor, FourthExitNamesTheStatusOrSignalAndTheLogsProblem) {
  // The log's line is added after a plain exit status and after signals 6 and 11, but left out for
  // 9 and 15, which are usually sent from outside. Without a line the sentence ends in a full
  // stop.
  const struct {
    int code;
    bool signalled;
    std::optional<QString> logLine;
    const char* message;
  } cases[] = {
      {9, false, std::nullopt, "The server exited (status 9)."},
      {9, true, std::nullopt, "The server was ended by signal 9 (Killed)."},
      {1, false, QStringLiteral("ERROR morvel: can't open the database"),
       "The server exited (status 1): ERROR morvel: can't open the database"},
      {11, true, QStringLiteral("ERROR morvel::net: helper gone"),
       "The server was ended by signal 11 (Segmentation fault): ERROR morvel::net: helper gone"},
      {6, true, QStringLiteral("ERROR morvel: the database is corrupt"),
       "The server was ended by signal 6 (Aborted): ERROR morvel: the database is corrupt"},
      {9, true, QStringLiteral("ERROR morvel::http: couldn't answer a request: broken pipe"),
       "The server was ended by signal 9 (Killed)."},
      {15, true, QStringLiteral("ERROR morvel::http: couldn't answer a request: broken pipe"),
       "The server was ended by signal 15 (Terminated)."},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.bringUp();
    // Uses up the three restarts, so that the next exit is the one that gets a message.
    f.crashAndRelaunch(3);
    f.ports.logLine = c.logLine;
    f.ports.exitLast(c.code, c.signalled);
    EXPECT_EQ(f.lines.back(), QStringLiteral("Tavernel: Tavernel stopped with a problem: ") + QString::fromUtf8(c.message));
  }
}

TEST(Supervisor, StopWaitsThenKillsAndStaleCallbacksDoNothing) {
  Fixture f;
  f.bringUp();
  Record& p = f.ports.records.back();
  bool stopped = false;
  f.sup.stop([&] { stopped = true; });
  EXPECT_EQ(p.terms, 1);
  // The fake server never ends by itself, so all 50 checks find it running: 50 times 0.1 seconds
  // gives it 5 seconds before the kill.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(f.ports.runSleep(), 0.1);
  EXPECT_EQ(p.kills, 1);
  // The stop finishes together with the kill and doesn't wait for an exit: `p.running` is still
  // true here.
  EXPECT_TRUE(stopped);
  EXPECT_EQ(f.ports.live, 0);
  EXPECT_EQ(f.sup.state().kind, Kind::stopped);
  f.ports.exitLast(9);  // the late exit handler of the killed server
  EXPECT_EQ(f.sup.state().kind, Kind::stopped);
  // An exit after a stop must not count as a crash, or the server would come back 2 seconds later.
  EXPECT_TRUE(f.ports.sleeps.empty());

  // A cooperative server: the first check after its end finishes the stop, without a kill.
  Fixture g;
  g.bringUp();
  Record& q = g.ports.records.back();
  g.sup.stop();
  // This check still finds the server running and asks for another; the next one sees that it has
  // ended.
  g.ports.runSleep();
  q.running = false;
  g.ports.runSleep();
  EXPECT_EQ(q.kills, 0);
  EXPECT_TRUE(g.ports.sleeps.empty());
}

TEST(Supervisor, StopCancelsAPendingRestartAndKeepsNeedsSetup) {
  Fixture f;
  f.bringUp();
  f.ports.exitLast(1);
  ASSERT_EQ(f.ports.sleeps.size(), 1u);
  f.sup.stop();
  EXPECT_EQ(f.sup.state().kind, Kind::stopped);
  // A sleep can't be withdrawn from the ports, so its callback still runs. It has to notice the
  // stop and not even read the settings.
  f.ports.runSleep();  // the restart delay ends after the stop
  EXPECT_TRUE(f.ports.settingsRuns.empty());

  Fixture g;
  g.sup.start();
  auto s = settings();
  s.exists = false;
  g.ports.answerSettings(s);
  g.sup.stop();
  // Stopping keeps needsSetup, since the folders are still to be chosen, whereas a failure becomes
  // stopped, as the next case shows.
  EXPECT_EQ(g.sup.state().kind, Kind::needsSetup);

  Fixture h;
  h.sup.start();
  h.ports.answerSettings(CLIError{std::nullopt, QStringLiteral("x")});
  h.sup.stop();
  EXPECT_EQ(h.sup.state().kind, Kind::stopped);
}

TEST(Supervisor, AStartOvertakenWhileReadingSettingsLaunchesNothing) {
  // A stop while `settings get` runs: the late answer must not launch a server.
  Fixture f;
  f.sup.start();
  f.sup.stop();
  f.ports.answerSettings(settings());
  EXPECT_TRUE(f.ports.probes.empty());
  EXPECT_EQ(f.sup.state().kind, Kind::stopped);

  // Two starts racing: one server, never a false "port in use".
  Fixture g;
  g.sup.start();
  g.sup.start();
  // Both starts are waiting for their settings. The first answer leads to the probe and the
  // launch. The second comes when the server is already launched, and a probe now would find the
  // port held by Tavernel's own server.
  g.ports.answerSettings(settings());
  g.ports.answerProbe(false);
  g.ports.answerSettings(settings());
  EXPECT_TRUE(g.ports.probes.empty());
  EXPECT_EQ(g.ports.launches.size(), 1u);
  EXPECT_EQ(g.sup.state().kind, Kind::starting);
  EXPECT_EQ(g.ports.lifetimeStarts, 1);

  // A stop while the port is being tested.
  Fixture h;
  h.sup.start();
  h.ports.answerSettings(settings());
  h.sup.stop();
  // The port is free, but the stop came first, so this answer must not launch anything.
  h.ports.answerProbe(false);
  EXPECT_TRUE(h.ports.launches.empty());
}

TEST(Supervisor, LaunchFailuresAndTheLocalAddress) {
  Fixture f;
  // The address comes from the settings, so there is none before they have been read. It stays
  // known after a failed launch, as the end of this case checks.
  EXPECT_FALSE(f.sup.localURL());
  f.ports.failLaunch = true;
  f.sup.start();
  f.ports.answerSettings(settings(QStringLiteral("127.0.0.1:9000")));
  f.ports.answerProbe(false);
  EXPECT_EQ(f.lines.back(),
            QStringLiteral("Tavernel: Tavernel stopped with a problem: Couldn't start the server: No such file or directory"));
  EXPECT_EQ(f.sup.localURL(), QUrl(QStringLiteral("http://127.0.0.1:9000/")));

  // A start that fails after the launch returned.
  Fixture g;
  g.sup.start();
  g.ports.answerSettings(settings());
  g.ports.answerProbe(false);
  // Here launch() did return a process and the failure arrives as an event. It must lead to the
  // same message as a launch that returns none, and the process must be dropped.
  g.ports.launches.back().failedToStart(QStringLiteral("Permission denied"));
  EXPECT_EQ(g.sup.state(), State::failed(QStringLiteral("Couldn't start the server: Permission denied")));
  EXPECT_FALSE(g.sup.hasProcess());
}

TEST(Supervisor, SameStateTwicePrintsOnce) {
  Fixture f;
  f.bringUp();
  f.sup.start();  // a process is set: nothing changes
  EXPECT_EQ(f.lines, (std::vector<QString>{QStringLiteral("Tavernel: Tavernel is starting\u2026"),
                                           QStringLiteral("Tavernel: Tavernel is running")}));
  EXPECT_EQ(State::of(Kind::stopped).line(), QStringLiteral("Tavernel: Tavernel is stopped"));
}

TEST(Supervisor, AQuitDuringARestartStopWinsOverTheRestart) {
  Fixture f;
  f.bringUp();
  bool restarted = false;
  bool quit = false;
  f.sup.restart([&] { restarted = true; });
  f.sup.stop([&] { quit = true; });
  f.ports.records.back().running = false;
  // The restart and the quit share one wait: this single check finishes both and calls both
  // callbacks. The restart's callback runs although no new server follows.
  f.ports.runSleep();
  EXPECT_TRUE(quit);
  EXPECT_TRUE(restarted);
  EXPECT_TRUE(f.ports.settingsRuns.empty());  // no new server after the quit
  EXPECT_EQ(f.sup.state().kind, Kind::stopped);
}

// Every start reads the settings; observers hear only of a change (a crash restart, a restart from
// the menu and a settings save with nothing new all read equal settings).
TEST(Supervisor, SettingsAreAnnouncedOnlyWhenTheyChange) {
  Fixture f;
  int announced = 0;
  f.sup.onSettings = [&] { ++announced; };
  f.bringUp();
  EXPECT_EQ(announced, 1);
  // This start reads the settings again, but they equal the known ones, so the count stays at 1.
  f.crashAndRelaunch(1);  // equal settings
  EXPECT_EQ(announced, 1);
  ConfigSettings moved = settings();
  moved.allowedLogins = {QStringLiteral("dj@example.com")};
  f.ports.exitLast(1);
  f.ports.runSleep();
  f.ports.answerSettings(moved);
  EXPECT_EQ(announced, 2);
  // Settings read elsewhere are compared with the known ones in the same way, so handing over an
  // equal copy is silent.
  f.sup.adoptSettings(moved);  // the settings window's own read of the same document
  EXPECT_EQ(announced, 2);
  ASSERT_TRUE(f.sup.settings());
  EXPECT_EQ(f.sup.settings()->allowedLogins, moved.allowedLogins);
}
