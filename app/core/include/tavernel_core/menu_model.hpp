#pragma once
// The menu's entries as plain data: what the tray menu and the fallback window show for a state,
// a waiting visit and a tailnet status. The Qt side only turns entries into actions or buttons.

#include <QString>
#include <QUrl>

#include <optional>
#include <vector>

#include "tavernel_core/documents.hpp"
#include "tavernel_core/supervisor.hpp"

namespace tavernel {

enum class MenuAction {
  none,
  allowDevice,    // open the "allow" window
  openTavernel,   // open the local address in the browser
  copyPhone,      // put the phone address on the clipboard
  setUpPhone,     // setup at the phone page
  setUpTailnet,   // setup at the tailnet page
  setUpTavernel,  // setup at the welcome page
  settings,
  showLog,
  restartServer,
  quit,
};

struct MenuEntry {
  enum class Kind { text, separator, action };
  Kind kind = Kind::text;
  QString text;  // as shown: in action entries every "&" is doubled already
  bool enabled = false;
  MenuAction action = MenuAction::none;
  QString shortcut;  // a QKeySequence in portable text ("Ctrl+,"), or empty; shown only where it works
  bool operator==(const MenuEntry&) const = default;
};

struct MenuInput {
  State state;
  std::optional<RemoteVisit> waitingDevice;
  std::optional<NetStatus> net;
};

std::vector<MenuEntry> menuEntries(const MenuInput& input);

// A text for a menu item or button label: "&" doubled so that it shows and makes no mnemonic.
QString menuText(const QString& text);
// A text shortened in the middle with "…" to at most `limit` characters (surrogate pairs kept whole).
QString elideMiddle(const QString& text, int limit);
// Longest login shown in the Allow entry.
inline constexpr int menuLoginLimit = 40;

}  // namespace tavernel
