#pragma once
// The supervisor's ports on Qt's event loop: QTimer sleeps, QProcess runs, a non-blocking
// connection test, QNetworkAccessManager requests, and the log-size check on a pool thread.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include "http_client.hpp"
#include "tavernel_core/paths.hpp"
#include "tavernel_core/supervisor.hpp"

namespace tavernel {

class QtSupervisorPorts final : public SupervisorPorts {
 public:
  explicit QtSupervisorPorts(const Paths& paths);

  double now() override;
  void sleep(double seconds, std::function<void()> done) override;
  void readSettings(std::function<void(std::variant<ConfigSettings, CLIError>)> done) override;
  void isListening(const QString& ipv4, quint16 port, std::function<void(bool)> done) override;
  void get(const QUrl& url, std::function<void(int status)> done) override;
  Launched launch(ProcessEvents events) override;
  std::optional<QString> lastLogLines() override;
  void startLifetimeTasks() override;

  ServerHttp& http() { return http_; }

 private:
  const Paths& paths_;
  QObject context_;  // drops pending callbacks when the ports go
  QElapsedTimer clock_;
  ServerHttp http_;
  QTimer logCheck_;
};

}  // namespace tavernel
