#pragma once
// The real `morvel serve` for the media tests: a scratch configuration with an Inbox and a
// Library folder, the folders scanned by `morvel scan`, the server started on 127.0.0.1 port 0
// with a folder of ours first on its PATH (where a stand-in ffmpeg can sit), its log kept.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <thread>

#include "media_support.hpp"
#include "morvel_core/db.hpp"
#include "support/app_fixture.hpp"

namespace morvel_test {

class MediaServer {
 public:
  // `stream` is the body of the [stream] table (its cache_dir is set here).
  explicit MediaServer(std::string stream = "") : stream_(std::move(stream)) {
    std::filesystem::create_directories(bin());
  }
  ~MediaServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  using path = std::filesystem::path;
  using fs_path = std::filesystem::path;
  TempDir dir;
  path inbox() const { return dir / "Inbox"; }
  path library() const { return dir / "Library"; }
  path bin() const { return dir / "bin"; }
  path cache() const { return dir / "transcode"; }
  path data() const { return dir / "data"; }
  path log() const { return dir / "serve.log"; }
  path ffmpeg_log() const { return dir / "ffmpeg-runs.log"; }
  unsigned short port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Writes the configuration and scans the folders.
  void prepare() {
    ConfigOptions o;
    o.auth_none = true;
    o.extra = "\n[stream]\ncache_dir = \"" + cache().string() + "\"\n" + stream_ + "\n";
    o.edit = [](std::string& text) {
      text.replace(text.find("127.0.0.1:8686"), 14, "127.0.0.1:0");
      // Files made a moment ago are listed at once.
      for (const char* settle : {"settle_seconds = 60", "settle_seconds = 10"}) {
        const auto at = text.find(settle);
        if (at != std::string::npos) text.replace(at, std::string_view(settle).size(), "settle_seconds = 0");
      }
    };
    dir.write("config/config.toml", config_text(dir, o));
    run_tool({MORVEL_BIN_DIR "/morvel", "--config", (dir / "config").string(), "--data", data().string(), "scan"},
             dir / "scan.log");
  }

  // Starts the server and waits until it listens.
  void start() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view v(*e);
      if (!v.starts_with("HOME=") && !v.starts_with("MORVEL_LOG=") && !v.starts_with("PATH=") &&
          !v.starts_with("MORVEL_PARENT_PIPE=") && !v.starts_with("MORVEL_NET_BIN=")) {
        env.emplace_back(v);
      }
    }
    const char* path_env = std::getenv("PATH");
    env.push_back("HOME=" + dir.path().string());
    env.push_back("MORVEL_LOG=morvel=info,morvel_core=info");
    env.push_back("PATH=" + bin().string() + ":" + (path_env ? path_env : "/usr/bin:/bin"));
    env.push_back("MORVEL_NET_BIN=/bin/false");  // no tailnet helper: these tests are about media
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = MORVEL_BIN_DIR "/morvel";
    std::string args[] = {"morvel", "--config", (dir / "config").string(), "--data", data().string(), "serve"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int out = ::open(log().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) throw std::runtime_error("can't open the server log");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out);
    const std::regex listening(R"(listening on http://127\.0\.0\.1:(\d+))");
    for (int i = 0; i < 3000; ++i) {
      const std::string text = read_file(log());
      if (count_listening(text) > starts_) {
        ++starts_;
        std::string last;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), listening); it != std::sregex_iterator();
             ++it) {
          last = (*it)[1];
        }
        port_ = static_cast<unsigned short>(std::stoi(last));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("the server did not start:\n" + read_file(log()));
  }

  // Sends a signal and waits for the exit; the exit status, or -1 when it took longer than `limit`.
  int stop(int signal, std::chrono::milliseconds limit) {
    ::kill(pid_, signal);
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > until) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Track ids by file name, and by the name of the file's folder and its own ("b1/a.mp3").
  std::map<std::string, std::string> ids() const {
    auto c = morvel_core::db::Connection::open_read_only((data() / "morvel.db").string());
    auto st = c.prepare("SELECT id, path FROM tracks");
    std::map<std::string, std::string> out;
    while (st.step()) {
      const std::filesystem::path p = st.row().get<std::string>(1);
      const std::string id = st.row().get<std::string>(0);
      out[p.filename().string()] = id;
      out[(p.parent_path().filename() / p.filename()).string()] = id;
    }
    return out;
  }

  Reply get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) const {
    return request(port_, Send{"GET", target, std::move(headers), std::nullopt});
  }

  // ffmpeg runs logged by the stand-in.
  std::size_t ffmpeg_runs() const { return std::filesystem::exists(ffmpeg_log()) ? lines_of(ffmpeg_log()).size() : 0; }

 private:
  static std::size_t count_listening(const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = text.find("listening on http://"); at != std::string::npos;
         at = text.find("listening on http://", at + 1)) {
      ++n;
    }
    return n;
  }

  std::string stream_;
  pid_t pid_ = -1;
  unsigned short port_ = 0;
  std::size_t starts_ = 0;
};

}  // namespace morvel_test
