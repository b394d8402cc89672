/*
 * Turns the draft, the server state and the network status into what the settings window shows:
 * messages, button states and status lines. The functions keep no state of their own, so their
 * results have to be asked for again after a change.
 */
#include "tavernel_core/settings_window_model.hpp"

#include "tavernel_core/platform_words.hpp"

namespace tavernel {

SaveBarModel saveBarModel(const SettingsDraft& draft, State::Kind state) {
  SaveBarModel m;
  const bool needsSetup = state == State::Kind::needsSetup;
  const bool changed = draft.changed();
  // An error whose key belongs to a tab is left off the bar, and the next fitting message, if
  // there is one, takes its place.
  if (draft.error() && !draft.errorFor(SettingsDraft::tabPrefixes())) {
    m.message = SaveBarModel::Message::error;
    m.text = draft.error()->withKey();
  } else if (needsSetup) {
    m.message = SaveBarModel::Message::needsSetup;
    m.text = QStringLiteral("Add an Inbox and a Library folder, then save to start Tavernel.");
  } else if (changed) {
    m.message = SaveBarModel::Message::restartHint;
    m.text = QStringLiteral("Tavernel restarts to use the new settings.");
  }
  m.revertEnabled = changed && !draft.saving();
  // First setup may save an unchanged draft, but an empty folder list or a save under way blocks
  // the button in either case.
  m.saveEnabled = !draft.saving() && !draft.folders().isEmpty() && (changed || needsSetup);
  m.saveLabel = needsSetup ? QStringLiteral("Save and Start") : QStringLiteral("Save and Restart");
  return m;
}

// The three named states decide first; the helper's error is looked at only for other states.
// Without a status, a running server counts as still connecting.
PhoneStatusView phoneStatusView(const std::optional<NetStatus>& net, State::Kind state) {
  if (net) {
    if (net->state == QLatin1String("running")) return PhoneStatusView::running;
    if (net->state == QLatin1String("needs-login")) return PhoneStatusView::signIn;
    if (net->state == QLatin1String("unavailable")) return PhoneStatusView::unavailable;
    if (noTailnetService(*net)) return PhoneStatusView::noService;
    return PhoneStatusView::connecting;
  }
  return state == State::Kind::running ? PhoneStatusView::connecting : PhoneStatusView::notRunning;
}

bool noTailnetService(const NetStatus& net) {
  // The helper's words for a call to the service that got no answer (no socket, nobody listening);
  // a service that answers with a refusal says so otherwise.
  return net.helperError && net.helperError->startsWith(QLatin1String("tailnet daemon at "));
}

// arg with three values replaces them in one pass, so a %1 inside a name stays as it is.
QString runningLine(const NetStatus& net) {
  return QStringLiteral("%1 is \u201c%2\u201d on your tailnet, signed in as %3.")
      .arg(words().ThisComputer, net.name.value_or(QStringLiteral("morvel")), net.login.value_or(QStringLiteral("you")));
}

QString unavailableMessage(const NetStatus& net) { return net.error.value_or(connectionUnavailable); }

QString versionLine(const QString& version) {
  return QStringLiteral("Tavernel ") + (version.isEmpty() ? QStringLiteral("dev") : version);
}

std::optional<QString> otherCopyLine(bool startAtLogin, const std::optional<QString>& target, const QString& running) {
  // There is nothing to tell when start at login is off, its target is unknown or it opens the
  // running copy.
  if (!startAtLogin || !target || *target == running) return std::nullopt;
  return QStringLiteral("Start at login opens %1.").arg(*target);
}

}  // namespace tavernel
