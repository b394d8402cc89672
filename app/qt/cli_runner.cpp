/*
 * Runs the helper program as a child process on the event loop and turns its exit code and output
 * into typed answers. The three command functions choose the arguments, hand them to `run` and
 * convert its Output inside their callback. In `run`, a child that can't start, one that is killed
 * at the limit and one that ends by itself all leave through the same closure, which cleans up and
 * answers.
 */
#include "cli_runner.hpp"

#include <QProcess>
#include <QTimer>

#include <memory>

namespace tavernel::MorvelCLI {

void run(const Paths& paths, const QStringList& arguments, const std::optional<QByteArray>& input, QObject* context,
         std::function<void(Output)> done, std::chrono::milliseconds limit) {
  const QString program = paths.helper();
  // Owned by `context` until it ends; deleted once it has been reaped.
  auto* process = new QProcess(context);
  auto* timer = new QTimer(process);
  auto timedOutFlag = std::make_shared<bool>(false);
  // Disconnecting first keeps later signals of the process from answering again. The deletion is
  // deferred because this runs inside one of the process's own signals.
  auto finish = [process, done = std::move(done)](Output output) {
    process->disconnect();
    process->deleteLater();
    done(std::move(output));
  };

  process->setProgram(program);
  process->setArguments(paths.globalArgs() + arguments);
  process->setProcessEnvironment(paths.environment());

  // A child that never started emits no `finished`, so it is answered here; other errors leave the
  // answer to that signal.
  QObject::connect(process, &QProcess::errorOccurred, process, [process, program, finish](QProcess::ProcessError e) {
    if (e == QProcess::FailedToStart) finish(notStarted(program, process->errorString()));
  });
  QObject::connect(process, &QProcess::finished, process,
                   [process, arguments, limit, timedOutFlag, finish](int code, QProcess::ExitStatus) {
                     // A killed child also ends here, but its exit code says nothing useful, so
                     // the flag set by the timer decides first.
                     if (*timedOutFlag) return finish(timedOut(arguments, limit));
                     finish({code, process->readAllStandardOutput(), decodeError(process->readAllStandardError())});
                   });
  timer->setSingleShot(true);
  QObject::connect(timer, &QTimer::timeout, process, [process, timedOutFlag] {
    *timedOutFlag = true;
    process->kill();  // its end comes through `finished`, which reaps it
  });

  process->start(QIODevice::ReadWrite);
  if (process->state() == QProcess::NotRunning) return;  // the failure has been answered
  if (input) process->write(*input);
  process->closeWriteChannel();  // after the input is written, so the child sees its end
  timer->start(limit);
}

void settings(const Paths& paths, QObject* context, std::function<void(std::variant<ConfigSettings, CLIError>)> done) {
  run(paths, settingsGetArguments(), std::nullopt, context,
      [done = std::move(done)](const Output& output) { done(settingsFrom(output)); });
}

void save(const Paths& paths, const SettingsUpdate& update, QObject* context,
          std::function<void(std::optional<CLIError>)> done) {
  const QByteArray document = update.write();
  // An empty document means that encoding failed: no child is started, and `done` runs before
  // `save` returns.
  if (document.isEmpty()) return done(encodeFailure());
  run(paths, settingsSetArguments(), document, context,
      [done = std::move(done)](const Output& output) { done(saveResultFrom(output)); });
}

void allowLogin(const Paths& paths, const QString& login, QObject* context,
                std::function<void(std::optional<QString>)> done) {
  run(paths, allowLoginArguments(login), std::nullopt, context,
      [done = std::move(done)](const Output& output) { done(allowLoginResultFrom(output)); });
}

}  // namespace tavernel::MorvelCLI
