/*
 * Prepares the server's log file and reads back from it why the server ended. openLog makes the
 * folders, rotates a large log, opens it for appending and writes a start marker. After an exit,
 * lastLogLines reads the end of the file and failureLine searches only what follows the last
 * marker; exitMessage joins such a line with the exit status.
 */
#include "tavernel_core/server_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace tavernel::serverLog {
namespace {

constexpr mode_t k_fileMode = 0600;
constexpr mode_t k_folderMode = 0700;

// Creates the missing folders of `folder` (each private); existing ones are left as they are.
void makeFolders(const QString& folder) {
  const QByteArray path = QFile::encodeName(folder);
  // Each slash after the first character, and the end, closes a prefix: /a/b makes /a at 2 and
  // /a/b at 4.
  for (qsizetype at = 1; at <= path.size(); ++at) {
    if (at < path.size() && path[at] != '/') continue;
    const QByteArray prefix = path.left(at);
    if (::mkdir(prefix.constData(), k_folderMode) != 0 && errno != EEXIST) return;
  }
}

QString folderOf(const QString& file) { return QFileInfo(file).absolutePath(); }

// write may take only part of the data, so the rest is sent again from where it stopped.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool copyFile(const QByteArray& from, const QByteArray& to) {
  const morvel_core::UniqueFd in(::open(from.constData(), O_RDONLY | O_CLOEXEC));
  if (!in) return false;
  const morvel_core::UniqueFd out(::open(to.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, k_fileMode));
  // The mode given to open applies only to a new file and is cut by the umask; fchmod also covers
  // a copy that already existed.
  if (!out || ::fchmod(out.get(), k_fileMode) != 0) return false;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!writeAll(out.get(), buffer, static_cast<size_t>(n))) return false;
  }
}

// The server's fatal error ("Error: …", without those words) or a line it logged at ERROR (from the
// level word on, without the timestamp before it). A WARN line explains no exit.
std::optional<QString> errorIn(const QString& line) {
  if (line.startsWith(QLatin1String("Error: "))) return QString(line).remove(QStringLiteral("Error: "));
  // For example, "12:00 ERROR serve: Error: port in use" gives "ERROR serve: port in use".
  if (const qsizetype at = line.indexOf(QLatin1String(" ERROR ")); at >= 0)
    return line.mid(at + 1).remove(QStringLiteral("Error: "));
  return std::nullopt;
}

constexpr QLatin1String k_markerStart("--- Tavernel app starting the server, ");

}  // namespace

QByteArray startMarker(const QDateTime& now) {
  const QString when = now.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" +0000");
  // The leading newline ends any unfinished line of the last run, since failureLine finds the
  // marker only at the start of a line.
  return "\n" + QByteArray(k_markerStart.data(), k_markerStart.size()) + when.toUtf8() + QByteArrayLiteral(" ---\n");
}

morvel_core::UniqueFd openLog(const QString& file, const QDateTime& now) {
  makeFolders(folderOf(file));
  // Comes before the marker is written, or a rotation would carry this run's marker off to the old
  // copy.
  rotateLogIfLarge(file);
  morvel_core::UniqueFd fd(::open(QFile::encodeName(file).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, k_fileMode));
  if (!fd) return fd;
  ::fchmod(fd.get(), k_fileMode);  // an older version made it 0644
  const QByteArray marker = startMarker(now);
  writeAll(fd.get(), marker.constData(), static_cast<size_t>(marker.size()));
  return fd;
}

void rotateLogIfLarge(const QString& file) {
  const QByteArray path = QFile::encodeName(file);
  struct stat st {};
  if (::stat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= sizeLimit) return;
  const QByteArray rotated = path + ".1";
  ::unlink(rotated.constData());
  // Copying and emptying, not renaming, keeps the same file, so a process that has it open for
  // appending goes on writing here. A failed copy leaves the log as it was.
  if (copyFile(path, rotated)) ::truncate(path.constData(), 0);
}

std::optional<QString> lastLogLines(const QString& file) {
  const morvel_core::UniqueFd fd(::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const off_t start = st.st_size > tailBytes ? st.st_size - tailBytes : 0;
  QByteArray tail(static_cast<qsizetype>(st.st_size - start), Qt::Uninitialized);
  qsizetype got = 0;
  while (got < tail.size()) {
    const ssize_t n = ::pread(fd.get(), tail.data() + got, static_cast<size_t>(tail.size() - got), start + got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // The file shrank since fstat: keep what was read.
    if (n == 0) break;
    got += n;
  }
  tail.truncate(got);
  return failureLine(tail);
}

std::optional<QString> failureLine(const QByteArray& tail) {
  QStringList lines = QString::fromUtf8(tail).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  // Only the last run's lines: an error of an earlier run tells nothing about this exit.
  for (qsizetype i = lines.size() - 1; i >= 0; --i) {
    if (lines[i].startsWith(k_markerStart)) {
      lines = lines.mid(i + 1);
      break;
    }
  }
  // Of 50 lines this keeps those at 30 to 49, so an error far above the end isn't taken for the
  // cause.
  if (lines.size() > 20) lines = lines.mid(lines.size() - 20);
  for (auto it = lines.crbegin(); it != lines.crend(); ++it)
    if (std::optional<QString> problem = errorIn(*it)) return problem;
  return std::nullopt;
}

// A plain exit or a crash signal usually comes from the server's own doing. A signal such as
// SIGTERM or SIGKILL is normally sent from outside, and an error line in the log would then
// mislead.
bool logMayTellWhy(int code, bool signalled) {
  static constexpr int crashes[] = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL, SIGTRAP, SIGSYS};
  return !signalled || std::ranges::find(crashes, code) != std::end(crashes);
}

QString exitMessage(int code, bool signalled, const std::optional<QString>& problem) {
  QString text;
  if (signalled) {
    const char* name = ::strsignal(code);
    text = QStringLiteral("The server was ended by signal %1").arg(code);
    if (name) text += QStringLiteral(" (") + QString::fromLocal8Bit(name) + QLatin1Char(')');
  } else {
    text = QStringLiteral("The server exited (status %1)").arg(code);
  }
  // Status 1 with the problem "port in use" gives "The server exited (status 1): port in use".
  return problem ? text + QStringLiteral(": ") + *problem : text + QLatin1Char('.');
}

void ensureLogExists(const QString& file) {
  if (QFileInfo::exists(file)) return;
  makeFolders(folderOf(file));
  // Without O_TRUNC, a log created since the check keeps its lines. The descriptor closes on
  // return.
  const morvel_core::UniqueFd fd(::open(QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, k_fileMode));
}

}  // namespace tavernel::serverLog

