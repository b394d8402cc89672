#include "desktop_opener.hpp"

#include <QElapsedTimer>
#include <QProcess>

#include <memory>

#include "tavernel_core/desktop_open.hpp"

namespace tavernel {

void DesktopOpener::open(const QUrl& target, std::function<void(const QString& reason)> failed) {
  auto* opener = new QProcess(this);
  opener->setProgram(QStringLiteral("xdg-open"));
  // An argument vector, never a shell.
  opener->setArguments({target.isLocalFile() ? target.toLocalFile() : target.toString(QUrl::FullyEncoded)});
  // No pipes: a viewer it starts may outlive the app, and must not write into a closed pipe.
  opener->setStandardInputFile(QProcess::nullDevice());
  opener->setStandardOutputFile(QProcess::nullDevice());
  opener->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  auto clock = std::make_shared<QElapsedTimer>();
  const auto ended = [opener, clock, failed](OpenerEnd end) {
    end.seconds = static_cast<double>(clock->elapsed()) / 1000.0;
    opener->deleteLater();
    if (const auto reason = openerFailure(end); reason && failed) failed(*reason);
  };
  connect(opener, &QProcess::finished, this, [ended](int code, QProcess::ExitStatus status) {
    ended({true, status == QProcess::CrashExit, code, 0});
  });
  connect(opener, &QProcess::errorOccurred, this, [ended](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) ended({false, false, 0, 0});
  });
  clock->start();
  opener->start();
}

}  // namespace tavernel
