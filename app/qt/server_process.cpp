#include "server_process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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
// them as Quit does (SIGTERM, the supervisor's waits, SIGKILL), but without waiting itself: other
// threads of the library run on while exit() runs its handlers and tears the library down, so a
// child of the app's own does the waiting. Each server is held by a process descriptor, which
// never names another process than the one it was opened for. Plain values: nothing here is
// destroyed before the exit handler runs.
struct Running {
  pid_t pid = 0;
  int handle = -1;  // its process descriptor
};
constexpr int k_slots = 8;
Running g_servers[k_slots] = {};

int openHandle(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Whether the process has ended (a zombie not yet reaped included): its descriptor reads then.
bool ended(int handle) {
  pollfd p{handle, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

void send(int handle, int sig) { ::syscall(SYS_pidfd_send_signal, handle, sig, nullptr, 0); }

// In the forked child: every descriptor but the servers' goes (the lifeline pipes among them, whose
// end tells a server that the app is gone; the test's or terminal's pipes).
void closeAllButHandles() {
  int keep[k_slots];
  int kept = 0;
  for (const Running& s : g_servers)
    if (s.handle >= 0) keep[kept++] = s.handle;
  std::sort(keep, keep + kept);
  unsigned from = 0;
  for (int i = 0; i < kept; ++i) {
    if (static_cast<unsigned>(keep[i]) > from) ::syscall(SYS_close_range, from, static_cast<unsigned>(keep[i]) - 1, 0);
    from = static_cast<unsigned>(keep[i]) + 1;
  }
  ::syscall(SYS_close_range, from, ~0U, 0);
}

// The child's whole life; only async-signal-safe calls (it was forked from threads).
[[noreturn]] void killWhenLate() {
  closeAllButHandles();
  for (int check = 0; check < Supervisor::stopChecks; ++check) {
    bool all = true;
    for (const Running& s : g_servers) all = all && (s.handle < 0 || ended(s.handle));
    if (all) ::_exit(0);
    ::poll(nullptr, 0, static_cast<int>(Supervisor::stopPause * 1000));
  }
  for (const Running& s : g_servers)
    if (s.handle >= 0 && !ended(s.handle)) send(s.handle, SIGKILL);
  ::_exit(0);
}

void stopAtExit() {
  bool running = false;
  for (const Running& s : g_servers) {
    if (s.handle >= 0 && !ended(s.handle)) {
      send(s.handle, SIGTERM);
      running = true;
    } else if (s.handle < 0 && s.pid > 0) {
      ::kill(s.pid, SIGTERM);  // no descriptor (a kernel without them): no later SIGKILL either
    }
  }
  if (running && ::fork() == 0) killWhenLate();
}

void remember(pid_t pid) {
  static const bool registered = std::atexit(stopAtExit) == 0;
  (void)registered;
  for (Running& slot : g_servers) {
    if (slot.pid == 0) {
      slot = {pid, openHandle(pid)};
      return;
    }
  }
}

void forget(pid_t pid) {
  for (Running& slot : g_servers) {
    if (slot.pid != pid) continue;
    if (slot.handle >= 0) ::close(slot.handle);
    slot = {};
  }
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
