/*
 * Decides what the setup flow shows and saves: its steps, where going back leads, the buttons of a
 * step, its texts and the first settings. The functions keep no state between calls and work from
 * what the caller passes in. setupSteps is the one source of the step order, and backTarget and
 * stepOnOpen look the current step up in it. Each button carries a SetupAction for the caller to
 * act on, and firstSettings turns the two chosen folders into the update to save.
 */
#include "tavernel_core/setup_flow.hpp"

#include <algorithm>

#include "tavernel_core/home_path.hpp"
#include "tavernel_core/platform_words.hpp"

namespace tavernel {

std::vector<SetupStep> setupSteps(bool firstRun) {
  if (firstRun) return {SetupStep::welcome, SetupStep::folders, SetupStep::tailscale, SetupStep::phone, SetupStep::done};
  return {SetupStep::tailscale, SetupStep::phone, SetupStep::done};
}

QString stepTitle(SetupStep step) {
  switch (step) {
    case SetupStep::welcome: return QStringLiteral("Welcome");
    case SetupStep::folders: return QStringLiteral("Folders");
    case SetupStep::tailscale: return QStringLiteral("Tailscale");
    case SetupStep::phone: return QStringLiteral("Phone");
    case SetupStep::done: break;
  }
  return QStringLiteral("Done");
}

// Going back means the entry before `current` in setupSteps. With firstRun false, phone leads to
// tailscale, and tailscale, now the first entry, leads nowhere. A step missing from the list, such
// as folders on a later run, has no target either.
std::optional<SetupStep> backTarget(SetupStep current, bool firstRun) {
  const std::vector<SetupStep> steps = setupSteps(firstRun);
  const auto it = std::find(steps.cbegin(), steps.cend(), current);
  if (it == steps.cend() || it == steps.cbegin()) return std::nullopt;
  // On a first run done is final, though phone stands before it in the list; on a later run done
  // still leads back to phone.
  if (current == SetupStep::done && firstRun) return std::nullopt;
  return *(it - 1);
}

// The step changes only when existing settings are loaded and the current step isn't part of this
// run. With firstRun false, folders isn't in the list, so the flow opens at tailscale, while phone
// stays phone.
SetupStep stepOnOpen(SetupStep current, bool firstRun, const std::optional<ConfigSettings>& settings) {
  if (!settings || !settings->exists) return current;
  const std::vector<SetupStep> steps = setupSteps(firstRun);
  if (std::find(steps.cbegin(), steps.cend(), current) != steps.cend()) return current;
  return steps.front();
}

// No status yet counts as not signed in.
bool signedIn(const std::optional<NetStatus>& net) { return net && net->state == QLatin1String("running"); }

std::vector<SetupButton> setupButtons(const SetupBarInput& in) {
  switch (in.step) {
    case SetupStep::welcome: return {{QStringLiteral("Get Started"), true, true, SetupAction::getStarted}};
    case SetupStep::folders:
      // Continue is off while a save is under way, so the folders can't be submitted twice, and it
      // needs both paths filled in.
      return {{QStringLiteral("Continue"), !in.saving && !in.inbox.isEmpty() && !in.library.isEmpty(), true,
               SetupAction::saveFolders}};
    case SetupStep::tailscale:
      // Skipping stays possible without a tailnet, but Continue waits until the status yields a
      // phone address.
      return {{QStringLiteral("Skip for Now"), true, false, SetupAction::skip},
              {QStringLiteral("Continue"), in.net && in.net->phoneURL().has_value(), true, SetupAction::toPhone}};
    case SetupStep::phone: return {{QStringLiteral("Continue"), true, true, SetupAction::toDone}};
    case SetupStep::done: break;
  }
  return {{QStringLiteral("Close"), true, false, SetupAction::close},
          {QStringLiteral("Open Tavernel"), in.hasLocalURL, true, SetupAction::openTavernel}};
}

bool visitCounts(const std::optional<RemoteVisit>& visit, double phoneSince) {
  // A visit up to 5 before phoneSince still counts: with phoneSince 1000, a visit at 995 passes
  // and one at 994 doesn't.
  return visit && visit->at >= phoneSince - 5;
}

QString musicDir(const QProcessEnvironment& env, const QString& home) {
  // contains() is also true for a variable set to an empty value, so the default applies only when
  // it is unset.
  if (env.contains(QStringLiteral("MORVEL_SETUP_MUSIC_DIR")))
    return homePath::abbreviate(env.value(QStringLiteral("MORVEL_SETUP_MUSIC_DIR")), home);
  return QStringLiteral("~/Music");
}

// Builds the update for an inbox and a library, and links each to an already configured folder
// where one fits. If the loaded folders are "Music" (library) and "Inbox" (inbox), Inbox matches
// by name and Library falls back to its role, so its originalName becomes "Music".
SettingsUpdate firstSettings(const QString& inbox, const QString& library, const std::optional<QString>& bind,
                             const std::optional<ConfigSettings>& loaded) {
  SettingsUpdate u;
  u.folders = {{std::nullopt, QStringLiteral("Inbox"), QStringLiteral("inbox"), inbox, std::nullopt},
               {std::nullopt, QStringLiteral("Library"), QStringLiteral("library"), library, std::nullopt}};
  u.keepTo = QStringLiteral("Library");
  u.bind = bind;
  if (loaded && loaded->exists) {
    // The update carries a full list of logins, so the existing ones are copied; otherwise saving
    // would send an empty list.
    u.allowedLogins = loaded->allowedLogins;
    // Indexes already claimed, so that one loaded folder can't become the original of both new
    // ones.
    QList<qsizetype> used;
    for (FolderUpdate& f : u.folders) {
      // The entry of the same name, else the first unused one of the same role.
      qsizetype match = -1;
      for (qsizetype i = 0; i < loaded->folders.size() && match < 0; ++i)
        if (loaded->folders[i].name == f.name && !used.contains(i)) match = i;
      for (qsizetype i = 0; i < loaded->folders.size() && match < 0; ++i)
        if (loaded->folders[i].role == f.role && !used.contains(i)) match = i;
      // Without a match originalName stays unset, which leaves the entry a new folder.
      if (match < 0) continue;
      used << match;
      f.originalName = loaded->folders[match].name;
    }
  }
  return u;
}

QString signedInTitle(const std::optional<NetStatus>& net, bool isSignedIn) {
  if (!isSignedIn) return QStringLiteral("Sign in to Tailscale");
  // The login may be missing even when signed in, hence the neutral "you".
  return QStringLiteral("Signed in as ") + (net && net->login ? *net->login : QStringLiteral("you"));
}

QString thisComputerLine(const QString& name) {
  return words().ThisComputer + QStringLiteral(" is \u201c") + name + QStringLiteral("\u201d on your tailnet.");
}

QString doneSummary(bool hasPhoneAddress, bool otherPhone, AppPlace place) {
  const QString window = QStringLiteral("it lives in the small window named \u201cTavernel\u201d: starting Tavernel "
                                        "again brings it back after you close it.");
  QString lives;
  switch (place) {
    case AppPlace::tray: lives = QStringLiteral("It lives in %1.").arg(words().iconPlace); break;
    case AppPlace::noTray: lives = QStringLiteral("As %1 isn't available here, ").arg(words().iconPlace) + window; break;
    case AppPlace::trayTurnedOff:
      lives = QStringLiteral("As you turned off its icon in %1 (TAVERNEL_NO_TRAY), ").arg(words().iconPlace) + window;
      break;
  }
  QString suffix;
  // Without a phone address the sentence names just the browser on this computer.
  if (hasPhoneAddress)
    suffix = otherPhone ? QStringLiteral(", or in your phone's browser") : QStringLiteral(", or in the Tavernel app on your iPhone");
  return lives + QStringLiteral(" Open it in your browser on %1 any time").arg(words().thisComputer) +
         suffix +
         QLatin1Char('.');
}

QString accountName(const std::optional<NetStatus>& net) {
  return net && net->login ? *net->login : QStringLiteral("yours");
}

QString couldNotCreate(const QString& path, const QString& description) {
  return QStringLiteral("Couldn't create ") + path + QStringLiteral(": ") + description;
}

}  // namespace tavernel
