#pragma once
// A scratch home for the app's tests: HOME, the XDG folders and the MORVEL_* variables all point
// into one temporary folder, the real server program is the built `morvel`, and a config.toml
// with an Inbox and a Library can be written through `morvel settings set`.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <stdexcept>
#include <string>

#include "support/temp_dir.hpp"

namespace tavernel_test {

inline QString q(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

// A port on 127.0.0.1 that was free a moment ago.
inline int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

struct AppHome {
  morvel_test::TempDir dir;
  QString home = q(dir.path());
  QString morvel = QStringLiteral(MORVEL_BIN_DIR "/morvel");
  QString tavernel = QStringLiteral(MORVEL_BIN_DIR "/tavernel");

  QProcessEnvironment env() const {
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    for (const char* v : {"MORVEL_LOG_DIR", "MORVEL_PARENT_PIPE", "http_proxy", "HTTP_PROXY"}) e.remove(QLatin1String(v));
    e.insert(QStringLiteral("HOME"), home);
    e.insert(QStringLiteral("XDG_STATE_HOME"), home + QStringLiteral("/state"));
    e.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/xdg-config"));
    e.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/share"));
    e.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/run"));
    e.insert(QStringLiteral("MORVEL_CONFIG_DIR"), home + QStringLiteral("/config"));
    e.insert(QStringLiteral("MORVEL_DATA_DIR"), home + QStringLiteral("/data"));
    e.insert(QStringLiteral("MORVEL_BIN"), morvel);
    e.insert(QStringLiteral("MORVEL_LOG"), QStringLiteral("info"));
    // A tailnet helper that exits at once: a test's server never starts the real one.
    e.insert(QStringLiteral("MORVEL_NET_BIN"), QStringLiteral("/bin/false"));
    e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return e;
  }

  std::filesystem::path logFile() const { return dir / "state" / "tavernel" / "tavernel.log"; }

  // Writes config.toml with an Inbox and a Library through the real `settings set`.
  void writeConfig(const QString& bind) const {
    std::filesystem::create_directories(dir / "In");
    std::filesystem::create_directories(dir / "Lib");
    const QString doc = QStringLiteral(R"({"folders":[{"name":"Inbox","role":"inbox","path":"%1/In"},)"
                                       R"({"name":"Library","role":"library","path":"%1/Lib"}],)"
                                       R"("allowed_logins":[],"bind":"%2"})")
                            .arg(home, bind);
    QProcess p;
    p.setProcessEnvironment(env());
    p.start(morvel, {QStringLiteral("--config"), home + QStringLiteral("/config"), QStringLiteral("settings"),
                     QStringLiteral("set")});
    p.write(doc.toUtf8());
    p.closeWriteChannel();
    if (!p.waitForFinished(30000) || p.exitCode() != 0) {
      throw std::runtime_error("settings set failed: " + p.readAll().toStdString());
    }
  }
};

}  // namespace tavernel_test
