/*
 * Gives the supervisor its clock, sleeps, settings, connection test, HTTP status, server launch
 * and log access. Slow work is started and answered later through the event loop, with `context_`
 * as the owner or receiver that drops callbacks when it goes. Only the log-size check leaves this
 * thread.
 */
#include "qt_ports.hpp"

#include <QHostAddress>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QThreadPool>

#include <chrono>
#include <cmath>
#include <memory>
#include <utility>

#include "cli_runner.hpp"
#include "server_process.hpp"
#include "tavernel_core/server_log.hpp"

namespace tavernel {
namespace {

constexpr std::chrono::milliseconds k_connectLimit{1000};
constexpr std::chrono::milliseconds k_readinessLimit{1000};
constexpr std::chrono::seconds k_logCheckEvery{60};

}  // namespace

QtSupervisorPorts::QtSupervisorPorts(const Paths& paths) : paths_(paths) { clock_.start(); }

// Seconds since construction, not wall time, so only differences between two readings mean
// anything.
double QtSupervisorPorts::now() { return static_cast<double>(clock_.nsecsElapsed()) / 1e9; }

void QtSupervisorPorts::sleep(double seconds, std::function<void()> done) {
  QTimer::singleShot(std::chrono::milliseconds(std::llround(seconds * 1000)), &context_, std::move(done));
}

void QtSupervisorPorts::readSettings(std::function<void(std::variant<ConfigSettings, CLIError>)> done) {
  MorvelCLI::settings(paths_, &context_, std::move(done));
}

void QtSupervisorPorts::isListening(const QString& ipv4, quint16 port, std::function<void(bool)> done) {
  auto* socket = new QTcpSocket(&context_);  // owned by the context, deleted once answered
  socket->setProxy(QNetworkProxy::NoProxy);
  auto answered = std::make_shared<bool>(false);
  auto answer = [socket, answered, done = std::move(done)](bool listening) {
    // Connection, error and time limit can each call a copy of this closure; the shared flag lets
    // only the first one answer.
    if (std::exchange(*answered, true)) return;
    // Done before `abort`, so that closing the socket can't signal back into these handlers.
    socket->disconnect();
    socket->abort();
    socket->deleteLater();
    done(listening);
  };
  QObject::connect(socket, &QTcpSocket::connected, socket, [answer] { answer(true); });
  QObject::connect(socket, &QTcpSocket::errorOccurred, socket, [answer] { answer(false); });
  // With the socket as its context, the pending timeout goes when the socket is deleted.
  QTimer::singleShot(k_connectLimit, socket, [answer] { answer(false); });
  socket->connectToHost(QHostAddress(ipv4), port);
}

void QtSupervisorPorts::get(const QUrl& url, std::function<void(int status)> done) {
  // A status of 0 tells the caller that no HTTP answer came; the body is dropped.
  http_.get(url, k_readinessLimit, &context_, [done = std::move(done)](const HttpAnswer& a) { done(a.status); });
}

Launched QtSupervisorPorts::launch(ProcessEvents events) { return launchServer(paths_, std::move(events)); }

std::optional<QString> QtSupervisorPorts::lastLogLines() { return serverLog::lastLogLines(paths_.logFile()); }

void QtSupervisorPorts::startLifetimeTasks() {
  logCheck_.setInterval(k_logCheckEvery);
  QObject::connect(&logCheck_, &QTimer::timeout, &context_, [file = paths_.logFile()] {
    // The path is captured by value because the task may run after this object is gone. Priority
    // -1 lets waiting tasks of normal priority go first.
    QThreadPool::globalInstance()->start([file] { serverLog::rotateLogIfLarge(file); }, -1);
  });
  logCheck_.start();
}

}  // namespace tavernel
