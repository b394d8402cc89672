#pragma once
// The built `tavernel` as a child of the test: its standard output read line by line, its server
// found among its children, plain HTTP to the server.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/app_home.hpp"

namespace tavernel_test {

// The status of GET / on 127.0.0.1:port, 0 when nothing answers.
inline int httpStatus(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[64] = {};
      if (::read(fd, buf, sizeof buf - 1) > 12) status = std::atoi(buf + 9);
    }
  }
  ::close(fd);
  return status;
}

// Whether a process is gone (absent, or a zombie nobody reaped yet).
inline bool gone(pid_t pid) {
  std::string text;
  try {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return true;  // it ended while being read
  }
  if (text.empty()) return true;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

inline unsigned modeOf(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The application object of one test, held for its whole body. A program-long one (qtApp) would
// live beside the QApplication that the window tests of this program make for themselves, and Qt
// supports one application object at a time: the second test to make its own then crashed.
class TestApp {
 public:
  TestApp() : app_(argc_, argv_) {}

 private:
  int argc_ = 1;
  char name_[20] = "tavernel_app_tests";
  char* argv_[2] = {name_, nullptr};
  QCoreApplication app_;
};

// Needs the test's application object (TestApp) for as long as it lives.
class TavernelRun {
 public:
  explicit TavernelRun(const AppHome& home, QProcessEnvironment env = {}) {
    EXPECT_NE(QCoreApplication::instance(), nullptr) << "the test holds no application object";
    process_.setProcessEnvironment(env.isEmpty() ? home.env() : env);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(home.tavernel, {});
    EXPECT_TRUE(process_.waitForStarted(10000));
  }
  // The app's children (its server, or a stand-in that ignores the lifeline) end with the run.
  ~TavernelRun() {
    if (process_.state() == QProcess::NotRunning) return;
    const std::vector<pid_t> left = children();
    process_.kill();
    process_.waitForFinished(10000);
    for (const pid_t child : left) ::kill(child, SIGKILL);
  }

  pid_t pid() const { return static_cast<pid_t>(process_.processId()); }

  // Waits until `line` has been printed (after the lines already consumed); consumes up to it.
  bool waitLine(const QString& line, int limitMs = 30000) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < limitMs) {
      out_ += QString::fromUtf8(process_.readAllStandardOutput());
      const qsizetype at = out_.indexOf(line + QLatin1Char('\n'));
      if (at >= 0) {
        seen_ += out_.left(at + line.size() + 1);
        out_ = out_.mid(at + line.size() + 1);
        return true;
      }
      if (process_.state() == QProcess::NotRunning) break;
      process_.waitForReadyRead(100);
    }
    ADD_FAILURE() << "no line \"" << line.toStdString() << "\"; printed: " << (seen_ + out_).toStdString();
    return false;
  }
  // Every line printed so far.
  QString printed() {
    out_ += QString::fromUtf8(process_.readAllStandardOutput());
    return seen_ + out_;
  }

  // The running children of the app. A thread or child that ends while its /proc entries are
  // read counts as not there (reading such a file fails with "No such process", which the
  // standard streams throw).
  std::vector<pid_t> children() const {
    std::vector<pid_t> out;
    const std::string base = "/proc/" + std::to_string(pid()) + "/task/";
    std::error_code ec;
    for (std::filesystem::directory_iterator task(base, ec), end; !ec && task != end; task.increment(ec)) {
      try {
        std::ifstream list(task->path() / "children");
        for (pid_t child = 0; list >> child;) {
          if (!gone(child)) out.push_back(child);
        }
      } catch (const std::exception&) {
      }
    }
    return out;
  }

  // The running child whose command line has the argument `word`, 0 when there is none.
  pid_t serverPid(const std::string& word = "serve") const {
    for (const pid_t child : children()) {
      try {
        std::ifstream cmd("/proc/" + std::to_string(child) + "/cmdline");
        std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
        if (args.find(word + '\0') != std::string::npos && !gone(child)) return child;
      } catch (const std::exception&) {
      }
    }
    return 0;
  }

  void signal(int sig) { ::kill(pid(), sig); }
  // The exit code, or -1 when it did not end within the limit.
  int waitExit(int limitMs = 15000) {
    if (!process_.waitForFinished(limitMs)) return -1;
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : 128 + process_.exitCode();
  }

 private:
  QProcess process_;
  QString out_;
  QString seen_;
};

// Waits until `pred` holds, polling every 20 ms.
inline bool eventually(const std::function<bool()>& pred, int limitMs = 15000) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > limitMs) return false;
    QThread::msleep(20);
  }
  return true;
}

}  // namespace tavernel_test
