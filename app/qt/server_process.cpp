#include "server_process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <QCoreApplication>
#include <QDateTime>
#include <QProcess>

#include <memory>

#include "tavernel_core/server_log.hpp"

namespace tavernel {
namespace {

// The servers that run, for the app's exit. Qt ends the app with exit(1) when the X server goes
// away: past the event loop and the destructors that stop the server at Quit. The exit then stops
// them itself, as Quit does: SIGTERM, the supervisor's waits, SIGKILL. Plain values: nothing
// here is destroyed before the exit handler runs.
constexpr int k_slots = 8;
pid_t g_servers[k_slots] = {};

bool exited(pid_t pid) {
  siginfo_t info{};
  int options = WEXITED | WNOHANG | WNOWAIT;
#ifdef __WALL
  options |= __WALL;
#endif
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, options) != 0) return errno == ECHILD;  // reaped already
  return info.si_pid == pid;  // a zombie: ended, not yet reaped
}

void stopAtExit() {
  // (A server that ended already may have had its number given to another process meanwhile.)
  for (const pid_t pid : g_servers)
    if (pid > 0 && !exited(pid)) ::kill(pid, SIGTERM);
  for (int check = 0; check < Supervisor::stopChecks; ++check) {
    bool all = true;
    for (const pid_t pid : g_servers) all = all && (pid <= 0 || exited(pid));
    if (all) return;
    ::usleep(static_cast<useconds_t>(Supervisor::stopPause * 1'000'000));
  }
  for (const pid_t pid : g_servers)
    if (pid > 0 && !exited(pid)) ::kill(pid, SIGKILL);
}

void remember(pid_t pid) {
  static const bool registered = std::atexit(stopAtExit) == 0;
  (void)registered;
  for (pid_t& slot : g_servers) {
    if (slot == 0) {
      slot = pid;
      return;
    }
  }
}

void forget(pid_t pid) {
  for (pid_t& slot : g_servers)
    if (slot == pid) slot = 0;
}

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
  const auto pid = static_cast<pid_t>(process->processId());
  remember(pid);
  QObject::connect(raw, &QProcess::finished, raw, [pid] { forget(pid); });
  return {std::make_unique<QtServerProcess>(std::move(process), std::move(receiver)), {}};
}

}  // namespace tavernel
