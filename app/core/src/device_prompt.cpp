/*
 * Decides whether a remote visit is offered for approval and words that offer, reads the two
 * launch requests into a setup step and a settings tab, and picks the sign-in address that may be
 * opened. A visit passes `deviceCandidate` first; the banner and menu texts are then built from
 * its login and device. The functions keep no state: the time and the dismissed logins come in as
 * arguments.
 */
#include "tavernel_core/device_prompt.hpp"

#include <QRegularExpression>

#include <cmath>

#include "tavernel_core/menu_model.hpp"
#include "tavernel_core/platform_words.hpp"

namespace tavernel {

std::optional<RemoteVisit> deviceCandidate(const std::optional<RemoteVisit>& visit, double now,
                                           const QSet<QString>& dismissed) {
  if (!visit || !std::isfinite(visit->at) || !std::isfinite(now)) return std::nullopt;
  // The age must be strictly below the limit; a visit stamped later than `now` has a negative age
  // and passes.
  if (!(now - visit->at < visitOfferSeconds)) return std::nullopt;
  // Only the visit's login is lowered here, so `dismissed` must hold lower-case logins to match.
  if (dismissed.contains(visit->login.toLower())) return std::nullopt;
  return visit;
}

QString deviceArticle(const QString& device) {
  // An empty name stands in as "x" and gets "a". Otherwise the first letter decides: "iPhone" and
  // "Android phone" get "an", "phone" gets "a".
  const QChar first = device.isEmpty() ? QLatin1Char('x') : device.at(0).toLower();
  return QStringLiteral("aeiou").contains(first) ? QStringLiteral("an") : QStringLiteral("a");
}

QString deviceSymbol(const QString& device) {
  return device == QLatin1String("iPad") ? QStringLiteral("ipad") : QStringLiteral("iphone");
}

QString bannerTitle(const RemoteVisit& visit) {
  return visit.login + QStringLiteral(" wants to open Tavernel");
}

QString bannerDetail(const RemoteVisit& visit) {
  const QString device = visit.device();
  return QStringLiteral("From %1 %2 on your Tailscale network. Allow it if it's yours: it can then use "
                        "Tavernel like %3 can.")
      .arg(deviceArticle(device), device, words().thisComputer);
}

QString allowEntryText(const RemoteVisit& visit) {
  return QStringLiteral("Allow %1 (%2)…").arg(elideMiddle(visit.login, menuLoginLimit), visit.device());
}

LaunchRequests launchRequests(const std::optional<QString>& showSetup,
                              const std::optional<QString>& showSettings) {
  LaunchRequests r;
  if (showSetup) {
    const struct {
      const char* name;
      SetupStep step;
    } steps[] = {{"welcome", SetupStep::welcome},
                 {"folders", SetupStep::folders},
                 {"tailscale", SetupStep::tailscale},
                 {"phone", SetupStep::phone},
                 {"done", SetupStep::done}};
    // Set before the search, so a request with an unknown name still opens the wizard, at its
    // first page.
    r.setup = SetupStep::welcome;
    for (const auto& s : steps)
      if (*showSetup == QLatin1String(s.name)) r.setup = s.step;
  }
  if (showSettings) {
    r.settings = *showSettings == QLatin1String("phone")     ? SettingsTab::phone
                 : *showSettings == QLatin1String("general") ? SettingsTab::general
                                                              : SettingsTab::folders;
  }
  return r;
}

std::optional<QUrl> signInURL(const std::optional<NetStatus>& net) {
  if (!net || !net->authUrl) return std::nullopt;
  const QUrl url(*net->authUrl, QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
  if (url.scheme() == QLatin1String("https")) return url;
  if (url.scheme() != QLatin1String("http")) return std::nullopt;
  const QString host = url.host();
  // QUrl gives IPv4 hosts in dotted-decimal form already.
  const bool loopback = host == QLatin1String("localhost") || host == QLatin1String("::1") ||
                        QRegularExpression(QStringLiteral("^127\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}$")).match(host).hasMatch();
  if (loopback) return url;
  return std::nullopt;
}

}  // namespace tavernel
