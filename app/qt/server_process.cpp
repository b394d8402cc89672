#include "server_process.hpp"

#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QProcess>

#include <memory>

#include "tavernel_core/server_log.hpp"

namespace tavernel {
namespace {

class QtServerProcess final : public ServerProcess {
 public:
  QtServerProcess(std::unique_ptr<QProcess> process, std::unique_ptr<QObject> receiver)
      : process_(std::move(process)), receiver_(std::move(receiver)) {}

  // Closes the lifeline. A process that still runs stays owned by the application object until
  // it has ended and been reaped; its end then reports nothing (the receiver is gone).
  ~QtServerProcess() override {
    receiver_.reset();
    process_->closeWriteChannel();
    if (process_->state() == QProcess::NotRunning) return;
    QProcess* process = process_.release();
    process->setParent(QCoreApplication::instance());
    QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
  }

  void terminate() override { process_->terminate(); }
  void kill() override { process_->kill(); }
  bool running() const override { return process_->state() != QProcess::NotRunning; }

 private:
  std::unique_ptr<QProcess> process_;
  std::unique_ptr<QObject> receiver_;  // the context of the event connections
};

}  // namespace

Launched launchServer(const Paths& paths, ProcessEvents events) {
  auto process = std::make_unique<QProcess>();
  auto receiver = std::make_unique<QObject>();
  process->setProgram(paths.helper());
  process->setArguments(paths.globalArgs() << QStringLiteral("serve"));
  QProcessEnvironment env = paths.environment();
  env.insert(QStringLiteral("MORVEL_PARENT_PIPE"), QStringLiteral("1"));
  process->setProcessEnvironment(env);

  // Without a log the server writes to the app's own standard output and error.
  process->setProcessChannelMode(QProcess::ForwardedChannels);
  const morvel_core::UniqueFd log = serverLog::openLog(paths.logFile(), QDateTime::currentDateTimeUtc());
  if (log) {
    const int fd = log.get();
    process->setChildProcessModifier([fd] {
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
    });
  }

  QProcess* raw = process.get();
  QObject::connect(raw, &QProcess::finished, receiver.get(),
                   [exited = events.exited](int code, QProcess::ExitStatus status) {
                     exited(code, status == QProcess::CrashExit);  // then `code` is the signal's number
                   });
  QObject::connect(raw, &QProcess::errorOccurred, receiver.get(),
                   [raw, failed = events.failedToStart](QProcess::ProcessError error) {
                     if (error == QProcess::FailedToStart) failed(raw->errorString());
                   });
  process->start(QIODevice::ReadWrite);  // forwarded channels: nothing is read
  if (process->state() == QProcess::NotRunning) return {nullptr, process->errorString()};
  return {std::make_unique<QtServerProcess>(std::move(process), std::move(receiver)), {}};
}

}  // namespace tavernel
