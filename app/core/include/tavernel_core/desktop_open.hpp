#pragma once
// Opening a file, a folder or an address with the desktop's opener (xdg-open), and what the app
// says when that fails: the opener's reason and the path or address to open by hand.

#include <QString>

#include <optional>

namespace tavernel {

enum class OpenTarget { log, configFolder, tavernel };

// How the opener ended. A viewer that xdg-open runs in the foreground (outside a desktop, a
// browser from $BROWSER) makes it end only with the viewer: an end that late is the viewer's own,
// whatever its status.
struct OpenerEnd {
  bool started = true;  // false: no opener could be run at all
  bool crashed = false;
  int exitCode = 0;
  double seconds = 0;  // from start to end
};
inline constexpr double viewerTakesOverAfter = 10;

// Why the opener failed, or none when it didn't.
std::optional<QString> openerFailure(const OpenerEnd& end);

struct OpenFailedNotice {
  QString title;   // "Couldn't Open the Log"
  QString message;  // what failed and why
  QString byHand;   // "Open it by hand:"
};
OpenFailedNotice openFailedNotice(OpenTarget target, const QString& reason);

}  // namespace tavernel
