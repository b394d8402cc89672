/*
 * Turns the way an xdg-open run ended into a reason text, and a reason into the words of a notice
 * for the user. `openerFailure` gives none when there is nothing to report; its texts carry no
 * full stop because `openFailedNotice` puts the reason mid-text and adds the stop itself.
 */
#include "tavernel_core/desktop_open.hpp"

namespace tavernel {

std::optional<QString> openerFailure(const OpenerEnd& end) {
  if (!end.started) return QStringLiteral("xdg-open could not be run (is xdg-utils installed?)");
  // Must come before the crash and status checks: a run that lasted this long counts as opened,
  // however it ended later. A start that failed is reported above whatever `seconds` holds.
  if (end.seconds >= viewerTakesOverAfter) return std::nullopt;
  if (end.crashed) return QStringLiteral("xdg-open crashed");
  // xdg-open's own statuses.
  switch (end.exitCode) {
    case 0: return std::nullopt;
    case 1: return QStringLiteral("xdg-open refused its arguments (status 1)");
    case 2: return QStringLiteral("xdg-open found nothing there (status 2)");
    case 3: return QStringLiteral("xdg-open found no program to open it with (status 3)");
    case 4: return QStringLiteral("the program xdg-open chose failed (status 4)");
    default: return QStringLiteral("xdg-open failed (status %1)").arg(end.exitCode);
  }
}

OpenFailedNotice openFailedNotice(OpenTarget target, const QString& reason) {
  switch (target) {
    case OpenTarget::log:
      return {QStringLiteral("Couldn't Open the Log"), QStringLiteral("Tavernel couldn't show its log: ") + reason + QLatin1Char('.'),
              QStringLiteral("Open the file by hand:")};
    case OpenTarget::configFolder:
      return {QStringLiteral("Couldn't Open the Config Folder"),
              QStringLiteral("Tavernel couldn't open its config folder: ") + reason + QLatin1Char('.'),
              QStringLiteral("Open the folder by hand:")};
    case OpenTarget::tavernel: break;
  }
  return {QStringLiteral("Couldn't Open Tavernel"),
          QStringLiteral("Tavernel couldn't open in your browser: ") + reason + QLatin1Char('.'),
          QStringLiteral("Open this address in your browser:")};
}

}  // namespace tavernel
