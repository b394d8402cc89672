#pragma once
// What the settings window shows, as plain data: the save bar's message and buttons, the phone
// tab's status view and the texts built from server values.

#include <QString>

#include <optional>

#include "tavernel_core/documents.hpp"
#include "tavernel_core/settings_draft.hpp"
#include "tavernel_core/supervisor.hpp"

namespace tavernel {

struct SaveBarModel {
  enum class Message { none, error, needsSetup, restartHint };
  Message message = Message::none;
  QString text;  // the message as shown
  bool revertEnabled = false;
  bool saveEnabled = false;
  QString saveLabel;
  bool operator==(const SaveBarModel&) const = default;
};

SaveBarModel saveBarModel(const SettingsDraft& draft, State::Kind state);

// The phone tab's status view, by the tailnet status and the server's state. `noService`: the
// tailnet isn't up because nothing answered at the Tailscale service's socket.
enum class PhoneStatusView { running, signIn, unavailable, noService, connecting, notRunning };
PhoneStatusView phoneStatusView(const std::optional<NetStatus>& net, State::Kind state);
// Whether the helper's last failure was that no Tailscale service answered at its socket.
bool noTailnetService(const NetStatus& net);

// "This Mac is “NAME” on your tailnet, signed in as LOGIN." with the fallbacks "morvel" and "you".
QString runningLine(const NetStatus& net);
// The unavailable status's error, or the fixed text when it has none.
QString unavailableMessage(const NetStatus& net);
// "Tavernel {version}": the project's version, else "dev".
QString versionLine(const QString& version);
// The General tab's orange row: shown while start at login is on and the entry starts another copy.
std::optional<QString> otherCopyLine(bool startAtLogin, const std::optional<QString>& target, const QString& running);

inline const QString foldersIntro = QStringLiteral(
    "Tavernel watches these folders. <b>Inbox</b> is where downloads land; its files are never changed. "
    "<b>Library</b> holds the tracks you keep, in dated batch folders.");
inline const QString noFoldersYet =
    QStringLiteral("No folders yet. Add the folder your downloads land in, and the one your DJ library lives in.");
inline const QString notFound = QStringLiteral("Not found");
inline const QString noFolderChosen = QStringLiteral("No folder chosen");
inline const QString connectionUnavailable = QStringLiteral("Tavernel's Tailscale connection isn't available.");
inline const QString startingConnection = QStringLiteral("Starting the connection\u2026");
inline const QString badPathText = QStringLiteral(
    "This folder's path isn't valid UTF-8 text, so Tavernel can't save it. Rename the folder, then choose it again.");

}  // namespace tavernel
