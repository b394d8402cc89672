#pragma once
// The app's log of the server's output: opened in append mode for each launch, rotated above a
// size limit, and read back for the line that explains why the server stopped. The log holds
// sign-in addresses and logins, so the file, its rotated copy and the folders the app creates
// for them are private to the user (0600 and 0700).

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

#include "morvel_core/unique_fd.hpp"

namespace tavernel::serverLog {

inline constexpr qint64 sizeLimit = 10'000'000;
// How much of the log's end `lastLogLines` reads.
inline constexpr qint64 tailBytes = 8'000;

// "\n--- Tavernel app starting the server, 2026-10-19 14:03:07 +0000 ---\n"
QByteArray startMarker(const QDateTime& now);

// Creates the folder, rotates, opens the file (append, close-on-exec, 0600) and writes the start
// marker; an invalid descriptor when the file can't be opened.
morvel_core::UniqueFd openLog(const QString& file, const QDateTime& now);

// Copies a log above the limit to FILE.1 and empties it in place; failures leave it as it is.
void rotateLogIfLarge(const QString& file);

// The server's last error among the last 20 non-empty lines of the last 8,000 bytes that its last
// run wrote (after the latest start marker): a line starting "Error: " (without it) or one logged
// at ERROR (from the level on); none without one (a WARN line is never taken for the cause).
std::optional<QString> lastLogLines(const QString& file);
// The same choice made on text already read.
std::optional<QString> failureLine(const QByteArray& tail);
// Whether the log can tell why the server ended: after an exit or a crash (SIGSEGV, SIGABRT, …), not
// after a kill from outside (SIGKILL, SIGTERM, …), which the server never gets to write about: an
// error it logged and outlived earlier in that run is no cause.
bool logMayTellWhy(int code, bool signalled);
// What the user sees after the last restart failed: how the server ended, and the log's problem
// when there is one ("The server exited (status 1): ERROR morvel: …").
QString exitMessage(int code, bool signalled, const std::optional<QString>& problem);

// Makes sure the log exists (an empty file in a new folder), so it can be shown.
void ensureLogExists(const QString& file);

}  // namespace tavernel::serverLog
