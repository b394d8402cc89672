/*
 * Holds the argument lists for the morvel command and turns what came back, from a run or an HTTP
 * request, into settings, a status or an error to show. Runs that never started or took too long
 * are shaped as an `Output` with status -1 and a message in standard error, so the same result
 * functions handle them as ordinary failures. `lastLine` supplies the message where no structured
 * error is at hand.
 */
#include "tavernel_core/morvel_cli.hpp"

#include <QJsonDocument>
#include <QJsonObject>

namespace tavernel::MorvelCLI {
namespace {

const QString k_errorPrefix = QStringLiteral("Error: ");

bool isHorizontalSpace(QChar c) { return c.isSpace() && c != QLatin1Char('\n') && c != QLatin1Char('\r'); }

QString trimHorizontal(const QString& line) {
  qsizetype begin = 0;
  qsizetype end = line.size();
  while (begin < end && isHorizontalSpace(line[begin])) ++begin;
  while (end > begin && isHorizontalSpace(line[end - 1])) --end;
  return line.mid(begin, end - begin);
}

}  // namespace

QString decodeError(const QByteArray& bytes) { return QString::fromUtf8(bytes); }

Output notStarted(const QString& program, const QString& description) {
  return {-1, {}, QStringLiteral("Couldn't run ") + program + QStringLiteral(": ") + description};
}

Output timedOut(const QStringList& arguments, std::chrono::milliseconds limit) {
  // Rounds down to whole seconds: a limit of 1500 ms is reported as "1 s".
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return {-1, {},
          QStringLiteral("morvel ") + arguments.join(QLatin1Char(' ')) + QStringLiteral(" didn't finish within ") +
              QString::number(seconds) + QStringLiteral(" s and was stopped.")};
}

QString lastLine(const Output& output) {
  QStringList lines;
  for (const QString& piece : output.standardError.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    lines.push_back(trimHorizontal(piece));
  }
  // The first line starting with "Error: " wins, without that prefix, wherever it stands. Failing
  // that, the last line that isn't blank is used, and with no such line the exit status.
  for (const QString& line : lines) {
    if (line.startsWith(k_errorPrefix)) return line.mid(k_errorPrefix.size());
  }
  for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
    if (!it->isEmpty()) return *it;
  }
  return QStringLiteral("morvel exited with status ") + QString::number(output.status);
}

QStringList settingsGetArguments() { return {QStringLiteral("settings"), QStringLiteral("get")}; }
QStringList settingsSetArguments() { return {QStringLiteral("settings"), QStringLiteral("set")}; }
// "--" ends the options, so a login that starts with "-" is never read as one.
QStringList allowLoginArguments(const QString& login) {
  return {QStringLiteral("settings"), QStringLiteral("allow-login"), QStringLiteral("--"), login};
}

std::variant<ConfigSettings, CLIError> settingsFrom(const Output& output) {
  // Status 0 alone isn't enough: output that can't be read as settings falls through to the error
  // below.
  if (output.status == 0) {
    if (auto settings = ConfigSettings::read(output.standardOutput)) return *settings;
  }
  return CLIError{std::nullopt, lastLine(output)};
}

std::optional<CLIError> saveResultFrom(const Output& output) {
  if (output.status == 0) return std::nullopt;
  // The error object on standard output is preferred because it can name the setting at fault; the
  // text from standard error has no key.
  if (auto error = readErrorObject(output.standardOutput)) return error;
  return CLIError{std::nullopt, lastLine(output)};
}

std::optional<QString> allowLoginResultFrom(const Output& output) {
  if (output.status == 0) return std::nullopt;
  return lastLine(output);
}

CLIError encodeFailure() { return {std::nullopt, QStringLiteral("Couldn't encode the settings.")}; }

std::optional<NetStatus> netFrom(int status, const QByteArray& body) {
  if (status != 200) return std::nullopt;
  return NetStatus::read(body);
}

std::optional<RemoteVisit> visitFrom(int status, const QByteArray& body) {
  if (status != 200) return std::nullopt;
  return RemoteVisit::read(body);
}

std::optional<QString> netLogoutFrom(const std::optional<QString>& transportError, int status,
                                     const QByteArray& body) {
  // Checked first, since without a completed exchange `status` says nothing about the sign-out.
  if (transportError) return transportError;
  if (status >= 200 && status <= 299) return std::nullopt;
  // Each step yields an empty object when the body isn't JSON or a level is missing, so a
  // malformed body ends at the fixed text below.
  const QJsonObject error = QJsonDocument::fromJson(body).object().value(QStringLiteral("error")).toObject();
  const QJsonValue message = error.value(QStringLiteral("message"));
  if (message.isString()) return message.toString();
  return QStringLiteral("Couldn't sign out.");
}

QString badAddress(const QString& bind) { return QStringLiteral("Bad address ") + bind; }

}  // namespace tavernel::MorvelCLI
