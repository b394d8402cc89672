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

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Process {
  pid_t pid = -1;
  int stdin_fd = -1;  // write end of the child's standard input
  fs::path log;       // standard output and standard error
};

// Starts `morvel --config DIR --data DIR serve` with HOME in the scratch folder and the given
// MORVEL_PARENT_PIPE (unset when nullopt). Everything is prepared before the fork: the child of a
// process with threads may only call async-signal-safe functions before exec.
Process start(const morvel_test::TempDir& dir, std::optional<std::string> parent_pipe) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (!v.starts_with("HOME=") && !v.starts_with("MORVEL_LOG=") && !v.starts_with("MORVEL_PARENT_PIPE=")) {
      env.emplace_back(v);
    }
  }
  env.push_back("HOME=" + dir.path().string());
  env.push_back("MORVEL_LOG=morvel=info,morvel_core=info");
  if (parent_pipe) env.push_back("MORVEL_PARENT_PIPE=" + *parent_pipe);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string config = (dir / "config").string();
  std::string data = (dir / "data").string();
  std::string program = MORVEL_BIN_DIR "/morvel";
  std::string args[] = {"morvel", "--config", config, "--data", data, "serve"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  Process p;
  p.log = dir / "serve.log";
  const int out = ::open(p.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int in[2];
  if (out < 0 || ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("can't prepare the child's files");
  p.pid = ::fork();
  if (p.pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out);
  p.stdin_fd = in[1];
  return p;
}

// The exit status, or -1 when the process is still running after `limit` (it is then killed).
int wait_exit(Process& p, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(p.pid, &status, WNOHANG) == p.pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    if (std::chrono::steady_clock::now() > until) {
      ::kill(p.pid, SIGKILL);
      ::waitpid(p.pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
}

std::string log_of(const Process& p) { return morvel_test::read_file(p.log); }

// Waits for "listening on http://127.0.0.1:PORT" and returns the port (0 when it never came).
unsigned short wait_listening(const Process& p) {
  const std::regex listening(R"(listening on http://127\.0\.0\.1:(\d+))");
  for (int i = 0; i < 1000; ++i) {
    std::smatch m;
    const std::string text = log_of(p);
    if (std::regex_search(text, m, listening)) return static_cast<unsigned short>(std::stoi(m[1]));
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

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
  EXPECT_EQ(wait_exit(p, 5s), 0) << log_of(p);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 3500ms);
  const std::string log = log_of(p);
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
  for (int i = 0; i < 50 && log_of(p).find("shutting down") == std::string::npos; ++i) std::this_thread::sleep_for(2ms);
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
  EXPECT_EQ(wait_exit(p, 10s), 1);
  const std::string log = log_of(p);
  EXPECT_NE(log.find("Error: can't listen on " + taken + "\n\nCaused by:\n    Address already in use\n"),
            std::string::npos)
      << log;

  // The database can't be opened: the data folder is a file.
  ServeFixture broken;
  broken.dir.write("data", "not a folder");
  Process q = start(broken.dir, std::nullopt);
  EXPECT_EQ(wait_exit(q, 10s), 1);
  EXPECT_NE(log_of(q).find("Error: opening " + (broken.dir / "data" / "morvel.db").string() + "\n\nCaused by:"),
            std::string::npos)
      << log_of(q);
}

TEST(Serve, AnOldDeviceNameIsRenamedBeforeTheLoad) {
  ServeFixture f("127.0.0.1:0", "morvel");
  Process p = start(f.dir, std::nullopt);
  ASSERT_NE(wait_listening(p), 0) << log_of(p);
  ::kill(p.pid, SIGTERM);
  EXPECT_EQ(wait_exit(p, 5s), 0) << log_of(p);
  EXPECT_NE(log_of(p).find("this Mac is now \"tavernel\" on the tailnet (was \"morvel\")"), std::string::npos);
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
