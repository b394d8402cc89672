#pragma once
// What the app makes of one run of the server program and of the server's HTTP answers. The runs
// and requests themselves live in the Qt layer; everything here is a plain function of their results.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <variant>

#include "tavernel_core/documents.hpp"

namespace tavernel::MorvelCLI {

// The result of one run: the exit status (-1 when the program could not be started or was stopped
// by the app), the bytes of standard output and standard error decoded as UTF-8.
struct Output {
  int status = 0;
  QByteArray standardOutput;
  QString standardError;
};

// How long one run may take before the app kills it.
inline constexpr std::chrono::milliseconds runLimit{30'000};

// Standard error bytes as text, invalid UTF-8 replaced.
QString decodeError(const QByteArray& bytes);

// A run whose program could not be started.
Output notStarted(const QString& program, const QString& description);
// A run that was killed after `limit`; the message names the command.
Output timedOut(const QStringList& arguments, std::chrono::milliseconds limit);

// The message of a failed run: the first "Error: " line, else the last non-blank line, else the status.
QString lastLine(const Output& output);

// Arguments of the settings commands (after the global options).
QStringList settingsGetArguments();
QStringList settingsSetArguments();
QStringList allowLoginArguments(const QString& login);

std::variant<ConfigSettings, CLIError> settingsFrom(const Output& output);
std::optional<CLIError> saveResultFrom(const Output& output);  // none on success
std::optional<QString> allowLoginResultFrom(const Output& output);  // none on success
// The error of a `SettingsUpdate` that could not be written.
CLIError encodeFailure();

// HTTP answers: `status` is 0 when no HTTP answer arrived.
std::optional<NetStatus> netFrom(int status, const QByteArray& body);
std::optional<RemoteVisit> visitFrom(int status, const QByteArray& body);
// `transportError` is set when no HTTP answer arrived.
std::optional<QString> netLogoutFrom(const std::optional<QString>& transportError, int status, const QByteArray& body);
QString badAddress(const QString& bind);

}  // namespace tavernel::MorvelCLI
