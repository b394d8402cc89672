#pragma once
// Where the server program, its configuration and the app's log are, and the global options every
// server run gets. Every value is computed from one snapshot of the environment.

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace tavernel {

class Paths {
 public:
  // `appDir` is the folder of the running executable.
  Paths(QProcessEnvironment env, QString appDir);

  // The process's environment, taken on first use, and the executable's folder.
  static const Paths& shared();

  // MORVEL_BIN, else `morvel` beside the app.
  QString helper() const;
  // MORVEL_CONFIG_DIR, else ~/.config/tavernel.
  QString configDir() const;
  // MORVEL_LOG_DIR/tavernel.log, else the app's state folder.
  QString logFile() const;
  // `--config DIR` and `--data DIR` for the variables that are set (even when empty).
  QStringList globalArgs() const;
  // Renames the state folder of older versions ("morvel", holding "morvel.log") once; never fails.
  void moveOldLog() const;

  QString home() const;
  // $XDG_STATE_HOME or ~/.local/state.
  QString stateHome() const;
  // $XDG_CONFIG_HOME or ~/.config.
  QString configHome() const;
  const QProcessEnvironment& environment() const { return env_; }

 private:
  QString xdg(const char* variable, const char* fallback) const;

  QProcessEnvironment env_;
  QString appDir_;
};

}  // namespace tavernel
