#pragma once
// The setup wizard's flow as plain functions: the step list, Back, the bottom bar's buttons, the
// page shown when the window opens, the visit rule, the default folders and the first settings.

#include <QProcessEnvironment>
#include <QString>

#include <optional>
#include <vector>

#include "tavernel_core/device_prompt.hpp"
#include "tavernel_core/documents.hpp"
#include "tavernel_core/supervisor.hpp"

namespace tavernel {

std::vector<SetupStep> setupSteps(bool firstRun);
QString stepTitle(SetupStep step);

// The step Back goes to; none when Back isn't shown.
std::optional<SetupStep> backTarget(SetupStep current, bool firstRun);

// The page when the window comes on screen: outside the list, with the settings of an existing
// file loaded, the list's first step; otherwise the step as it stands.
SetupStep stepOnOpen(SetupStep current, bool firstRun, const std::optional<ConfigSettings>& settings);

enum class SetupAction { none, getStarted, saveFolders, skip, toPhone, toDone, close, openTavernel };

struct SetupButton {
  QString text;
  bool enabled = true;
  bool primary = false;  // answers Return
  SetupAction action = SetupAction::none;
  bool operator==(const SetupButton&) const = default;
};

struct SetupBarInput {
  SetupStep step = SetupStep::welcome;
  bool saving = false;
  QString inbox;
  QString library;
  std::optional<NetStatus> net;
  bool hasLocalURL = false;
};

// The step's buttons, primary last (the folders step's progress indicator is the caller's).
std::vector<SetupButton> setupButtons(const SetupBarInput& input);

// A visit counts when it came at most 5 s before the phone page was entered.
bool visitCounts(const std::optional<RemoteVisit>& visit, double phoneSince);

// MORVEL_SETUP_MUSIC_DIR with the home folder as "~", else "~/Music".
QString musicDir(const QProcessEnvironment& env, const QString& home);

// The update of the folders step. When `loaded` says the file exists already (the user came Back
// after the first save), the update keeps its allowed logins and edits its Inbox and Library
// entries in place instead of replacing them.
SettingsUpdate firstSettings(const QString& inbox, const QString& library, const std::optional<QString>& bind,
                             const std::optional<ConfigSettings>& loaded);

// Texts built from values.
QString signedInTitle(const std::optional<NetStatus>& net, bool signedIn);
QString thisComputerLine(const QString& name);
// Where the app's entries are: the icon in the tray, or the small window that stands in for it
// because there is no tray, or because the user turned the icon off (TAVERNEL_NO_TRAY).
enum class AppPlace { tray, noTray, trayTurnedOff };
// Where the app lives, as the done page says it.
QString doneSummary(bool hasPhoneAddress, bool otherPhone, AppPlace place = AppPlace::tray);
QString accountName(const std::optional<NetStatus>& net);  // the login, or "yours"
QString couldNotCreate(const QString& path, const QString& description);
bool signedIn(const std::optional<NetStatus>& net);

}  // namespace tavernel
