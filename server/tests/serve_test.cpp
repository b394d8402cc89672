// The real `morvel serve`: start-up lines, SIGTERM with an event stream open, the lifeline on
// standard input, start-up failures, and the device-name rename before the load.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "support/app_fixture.hpp"
#include "support/serve_process.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using morvel_test::Process;
using morvel_test::log_of;
using morvel_test::start;
using morvel_test::wait_exit;
using morvel_test::wait_listening;

struct ServeFixture {
  explicit ServeFixture(std::string bind = "127.0.0.1:0", std::string hostname = "tavernel", std::string extra = "") {
    morvel_test::ConfigOptions o;
    o.extra = extra;
    o.edit = [&](std::string& text) {
      text.replace(text.find("127.0.0.1:8686"), 14, bind);
      text.replace(text.find("hostname = \"tavernel\""), 21, "hostname = \"" + hostname + "\"");
    };
    dir.write("config/config.toml", morvel_test::config_text(dir, o));
  }
  morvel_test::TempDir dir;
};

TEST(Serve, SigtermWithAnEventStreamOpenEndsCleanly) {
  ServeFixture f;
  Process p = start(f.dir, std::nullopt);
  const auto port = wait_listening(p);
  ASSERT_NE(port, 0) << log_of(p);
  EXPECT_EQ(morvel_test::request(port, {"GET", "/", {}, std::nullopt}).status, 200u);
  morvel_test::Client stream(port);
  stream.write_request({"GET", "/api/events", {}, std::nullopt});
  ASSERT_NE(stream.read_until("\r\n\r\n").find("text/event-stream"), std::string::npos);

  const auto sent = std::chrono::steady_clock::now();
  ::kill(p.pid, SIGTERM);
  EXPECT_EQ(wait_exit(p, 10s), 0) << log_of(p);
  // The stream ends with the shutdown rather than at the 3-second bound; the exit itself is bounded
  // loosely, as the leak checker's scan at exit takes seconds on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 8s);
  const std::string log = log_of(p);
  EXPECT_EQ(log.find("stopped without waiting for open connections"), std::string::npos) << log;
  for (const char* line : {"INFO morvel: starting config=", "INFO morvel: taxonomy loaded taxonomy=",
                           "INFO morvel: shutting down"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("stopped without waiting"), std::string::npos) << log;
  EXPECT_EQ(log.find("the Tavernel app closed"), std::string::npos) << log;
}

TEST(Serve, ASignalDuringStartUpEndsInACleanShutdown) {
  for (const int signal : {SIGTERM, SIGINT}) {
    ServeFixture f;
    Process p = start(f.dir, std::nullopt);
    // "starting" comes after the watch is installed and before the rest of the start-up. The signal
    // goes as soon as it shows, however long a busy machine takes to get there.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (log_of(p).find("morvel: starting") == std::string::npos && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_NE(log_of(p).find("morvel: starting"), std::string::npos) << log_of(p);
    ::kill(p.pid, signal);
    EXPECT_EQ(wait_exit(p, 10s), 0) << strsignal(signal) << "\n" << log_of(p);
    EXPECT_NE(log_of(p).find("INFO morvel: shutting down"), std::string::npos) << log_of(p);
  }
}

TEST(Serve, ASecondSignalDuringTheShutdownChangesNothing) {
  ServeFixture f;
  Process p = start(f.dir, std::nullopt);
  const auto port = wait_listening(p);
  ASSERT_NE(port, 0) << log_of(p);
  // A request in flight keeps the shutdown going while the second signal arrives.
  morvel_test::Client stream(port);
  stream.write_request({"GET", "/api/events", {}, std::nullopt});
  ASSERT_NE(stream.read_until("\r\n\r\n").find("200"), std::string::npos);
  ::kill(p.pid, SIGTERM);
  morvel_test::eventually([&] { return log_of(p).find("shutting down") != std::string::npos; }, 30s, 2ms);
  ::kill(p.pid, SIGINT);
  ::kill(p.pid, SIGTERM);
  EXPECT_EQ(wait_exit(p, 5s), 0) << log_of(p);
}

TEST(Serve, TheEndOfTheLifelineStopsTheServer) {
  ServeFixture f;
  Process p = start(f.dir, "1");
  ASSERT_NE(wait_listening(p), 0) << log_of(p);
  ::close(p.stdin_fd);
  EXPECT_EQ(wait_exit(p, 5s), 0) << log_of(p);
  const std::string log = log_of(p);
  const auto closed = log.find("INFO morvel: the Tavernel app closed");
  ASSERT_NE(closed, std::string::npos) << log;
  EXPECT_NE(log.find("INFO morvel: shutting down", closed), std::string::npos) << log;
}

TEST(Serve, OnlyTheExactValueOneWatchesStandardInput) {
  const std::optional<std::string> values[] = {std::nullopt, "true", "01", "1 ", ""};
  for (const auto& value : values) {
    ServeFixture f;
    Process p = start(f.dir, value);
    ASSERT_NE(wait_listening(p), 0) << log_of(p);
    ::close(p.stdin_fd);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(::waitpid(p.pid, nullptr, WNOHANG), 0) << value.value_or("(unset)");
    ::kill(p.pid, SIGTERM);
    EXPECT_EQ(wait_exit(p, 5s), 0) << log_of(p);
  }
}

TEST(Serve, StartUpFailuresNameTheStepAndItsCause) {
  // The address is taken.
  morvel_test::TestServer other([](morvel::http::Request&) -> boost::asio::awaitable<morvel::http::Response> {
    co_return morvel::http::text(200, "other");
  });
  const std::string taken = "127.0.0.1:" + std::to_string(other.port());
  ServeFixture busy(taken);
  Process p = start(busy.dir, std::nullopt);
  EXPECT_EQ(wait_exit(p, 30s), 1);  // a limit for a loaded machine, not a timing
  const std::string log = log_of(p);
  EXPECT_NE(log.find("Error: can't listen on " + taken + "\n\nCaused by:\n    Address already in use\n"),
            std::string::npos)
      << log;

  // The data folder is a file: refused when its lock is taken, before the database is opened.
  ServeFixture broken;
  broken.dir.write("data", "not a folder");
  Process q = start(broken.dir, std::nullopt);
  EXPECT_EQ(wait_exit(q, 30s), 1);
  EXPECT_NE(log_of(q).find("Error: can't create the data folder " + (broken.dir / "data").string() + ": Not a directory"),
            std::string::npos)
      << log_of(q);
}

TEST(Serve, AnOldDeviceNameIsRenamedBeforeTheLoad) {
  ServeFixture f("127.0.0.1:0", "morvel");
  Process p = start(f.dir, std::nullopt);
  ASSERT_NE(wait_listening(p), 0) << log_of(p);
  ::kill(p.pid, SIGTERM);
  EXPECT_EQ(wait_exit(p, 5s), 0) << log_of(p);
  EXPECT_NE(log_of(p).find("this computer is now \"tavernel\" on the tailnet (was \"morvel\")"), std::string::npos);
  const std::string config = morvel_test::read_file(f.dir / "config" / "config.toml");
  EXPECT_NE(config.find("hostname = \"tavernel\""), std::string::npos) << config;
  EXPECT_FALSE(fs::exists(f.dir / "config" / "config.toml.morvel-tmp"));
}

TEST(Serve, NothingToConvertCountsAsNoFfmpeg) {
  ServeFixture f("127.0.0.1:0", "tavernel", "\n[stream]\ntranscode_extensions = []\n");
  Process p = start(f.dir, std::nullopt);
  ASSERT_NE(wait_listening(p), 0) << log_of(p);
  ::kill(p.pid, SIGTERM);
  EXPECT_EQ(wait_exit(p, 5s), 0) << log_of(p);
  EXPECT_NE(log_of(p).find("WARN morvel: ffmpeg not found: AIFF will only play in Safari"), std::string::npos)
      << log_of(p);
}

}  // namespace
