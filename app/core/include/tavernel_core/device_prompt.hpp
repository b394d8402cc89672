#pragma once
// The decisions behind the device prompt, the launch requests and the tailnet sign-in: which
// refused visit to offer, the prompt's texts, which window the environment asks for, and which
// sign-in addresses may open in the browser.

#include <QSet>
#include <QString>
#include <QUrl>

#include <optional>

#include "tavernel_core/documents.hpp"

namespace tavernel {

// A refused visit is offered while younger than this many seconds.
inline constexpr double visitOfferSeconds = 600;

// The visit to offer: younger than 600 s before `now` (a future time counts as young), with a
// finite time and a login not dismissed (letter case ignored); none otherwise.
std::optional<RemoteVisit> deviceCandidate(const std::optional<RemoteVisit>& visit, double now,
                                           const QSet<QString>& dismissed);

// "an" before a device word starting with a vowel letter, else "a" (an empty word gets "a").
QString deviceArticle(const QString& device);
// The symbol's name: "ipad" for an iPad, "iphone" for everything else.
QString deviceSymbol(const QString& device);
QString bannerTitle(const RemoteVisit& visit);
QString bannerDetail(const RemoteVisit& visit);
// The menu entry "Allow {login} ({device})…", the login shortened in the middle when very long.
QString allowEntryText(const RemoteVisit& visit);
inline const QString noDevicesWaiting = QStringLiteral("No devices are waiting.");

enum class SetupStep { welcome, folders, tailscale, phone, done };
enum class SettingsTab { folders, general, phone };

struct LaunchRequests {
  std::optional<SetupStep> setup;       // set when MORVEL_SHOW_SETUP is set
  std::optional<SettingsTab> settings;  // set when MORVEL_SHOW_SETTINGS is set
  bool operator==(const LaunchRequests&) const = default;
};
// From the values of MORVEL_SHOW_SETUP and MORVEL_SHOW_SETTINGS (none when unset).
LaunchRequests launchRequests(const std::optional<QString>& showSetup,
                              const std::optional<QString>& showSettings);

// The sign-in page to open from a status: an https address, or http to a loopback host; none
// for any other address.
std::optional<QUrl> signInURL(const std::optional<NetStatus>& net);

inline const QString noNewSignInPage =
    QStringLiteral("Tailscale didn't offer a new sign-in page yet. Try again in a moment.");

}  // namespace tavernel
