#pragma once
// A save changes only what the user changed in the window. Between loading the draft and saving
// it, config.toml may have changed elsewhere: a login allowed in the "Allow a Device" window, the
// owner's login added by the server, a hand edit. The update sent is the user's own changes (the
// draft against the settings it was loaded from) put onto the settings as they are now; where both
// sides changed the folders or the keep-to folder, nothing can be told apart and the save is refused.

#include <QString>
#include <QStringList>

#include <optional>

#include "tavernel_core/documents.hpp"

namespace tavernel {

// `mine`: the draft's update; `base`: the settings the draft was loaded from; `current`: what
// `settings get` reads now. None when both sides changed the folders or the keep-to folder.
std::optional<SettingsUpdate> mergedUpdate(const SettingsUpdate& mine, const ConfigSettings& base,
                                           const ConfigSettings& current);

// What config.toml holds after `settings set` accepted `sent` over `before` (for a restart that
// couldn't read the file back): a new folder gets its role's settle time, an absent keep-to keeps
// the old one.
ConfigSettings savedSettings(const ConfigSettings& before, const SettingsUpdate& sent);

// Logins as a save sends them: trimmed of spaces and tabs, empty ones dropped, order and repeats kept.
QStringList cleanLogins(const QStringList& logins);

inline const QString staleSettings = QStringLiteral(
    "The folders changed outside this window while you were editing them, so nothing was saved. The window now "
    "shows them as they are: make your changes again.");

}  // namespace tavernel
