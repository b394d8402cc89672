/*
 * Works out where the program's files and its helper live, from a captured environment and the
 * executable's folder. MORVEL_* variables override single locations; without them the paths hang
 * off the home folder, the XDG state folder or the executable's folder. The getters only build
 * strings, while moveOldLog changes the disk.
 */
#include "tavernel_core/paths.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace tavernel {
namespace {

const QString k_logName = QStringLiteral("tavernel.log");

}  // namespace

Paths::Paths(QProcessEnvironment env, QString appDir) : env_(std::move(env)), appDir_(std::move(appDir)) {}

const Paths& Paths::shared() {
  // Built on the first call and then kept: later environment changes go unseen, and
  // QCoreApplication must exist by then for applicationDirPath to work.
  static const Paths paths(QProcessEnvironment::systemEnvironment(), QCoreApplication::applicationDirPath());
  return paths;
}

QString Paths::home() const {
  const QString home = env_.value(QStringLiteral("HOME"));
  return home.isEmpty() ? QDir::homePath() : home;
}

// A relative XDG value is invalid and ignored, as the base directory rules say.
QString Paths::xdg(const char* variable, const char* fallback) const {
  const QString value = env_.value(QString::fromLatin1(variable));
  if (!value.isEmpty() && QDir::isAbsolutePath(value)) return value;
  return home() + QLatin1Char('/') + QLatin1String(fallback);
}

QString Paths::stateHome() const { return xdg("XDG_STATE_HOME", ".local/state"); }
QString Paths::configHome() const { return xdg("XDG_CONFIG_HOME", ".config"); }

QString Paths::helper() const {
  // Being set is what counts, so a variable set to nothing still replaces the default.
  if (env_.contains(QStringLiteral("MORVEL_BIN"))) return env_.value(QStringLiteral("MORVEL_BIN"));
  return appDir_ + QStringLiteral("/morvel");
}

QString Paths::configDir() const {
  if (env_.contains(QStringLiteral("MORVEL_CONFIG_DIR"))) return env_.value(QStringLiteral("MORVEL_CONFIG_DIR"));
  return home() + QStringLiteral("/.config/tavernel");
}

QString Paths::logFile() const {
  if (env_.contains(QStringLiteral("MORVEL_LOG_DIR"))) {
    return env_.value(QStringLiteral("MORVEL_LOG_DIR")) + QLatin1Char('/') + k_logName;
  }
  return stateHome() + QStringLiteral("/tavernel/") + k_logName;
}

QStringList Paths::globalArgs() const {
  QStringList args;
  if (env_.contains(QStringLiteral("MORVEL_CONFIG_DIR"))) {
    args << QStringLiteral("--config") << env_.value(QStringLiteral("MORVEL_CONFIG_DIR"));
  }
  if (env_.contains(QStringLiteral("MORVEL_DATA_DIR"))) {
    args << QStringLiteral("--data") << env_.value(QStringLiteral("MORVEL_DATA_DIR"));
  }
  return args;
}

void Paths::moveOldLog() const {
  if (env_.contains(QStringLiteral("MORVEL_LOG_DIR"))) return;
  const QString newDir = stateHome() + QStringLiteral("/tavernel");
  const QString oldDir = stateHome() + QStringLiteral("/morvel");
  // A new folder that already exists is neither merged with nor replaced by the old one, so
  // calling this again does no harm.
  if (QFileInfo::exists(newDir) || !QFileInfo(oldDir).isDir()) return;
  if (!QDir().rename(oldDir, newDir)) return;
  // The folder has moved by now, so the old file name is looked up inside newDir; with no such
  // file the rename just fails.
  QDir().rename(newDir + QStringLiteral("/morvel.log"), logFile());
}

}  // namespace tavernel
