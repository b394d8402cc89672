/*
 * Supplies the wording that differs between macOS and other systems. wordsFor builds a full set
 * for the platform asked for, joining two names from morvel_core with texts written here, and
 * words() keeps the set for the system this was built for.
 */
#include "tavernel_core/platform_words.hpp"

#include "morvel_core/platform_words.hpp"

namespace tavernel {

namespace {

// The length is passed along because a string_view need not end in a null character.
QString text(std::string_view words) { return QString::fromUtf8(words.data(), static_cast<qsizetype>(words.size())); }

}  // namespace

PlatformWords wordsFor(bool mac) {
  const morvel_core::PlatformWords server = morvel_core::platform_words_for(mac);
  if (mac) {
    // The values fill PlatformWords by position, so both returns must keep the order of its
    // fields. The last text is empty here: Tailscale is built in, which leaves no service to
    // install or start.
    return {text(server.this_computer), text(server.This_computer), QStringLiteral("the menu bar"),
            QStringLiteral("Your iPhone reaches Tavernel through Tailscale, built into Tavernel: only your own signed-in "
                           "devices can open it, and it's never on the public internet."),
            QStringLiteral("Tavernel has Tailscale built in: a free private network between your own devices, never the "
                           "public internet. There's nothing to install. Sign in once and your phone can reach this Mac "
                           "from anywhere."),
            QString()};
  }
  return {text(server.this_computer), text(server.This_computer), QStringLiteral("the system tray"),
          QStringLiteral("Your phone reaches Tavernel through Tailscale, which runs on this computer as its Tailscale "
                         "service: only your own signed-in devices can open it, and it's never on the public internet."),
          QStringLiteral("Tavernel reaches your phone through Tailscale: a free private network between your own devices, "
                         "never the public internet. It uses this computer's Tailscale service, so install Tailscale "
                         "here first. Sign in once and your phone can reach this computer from anywhere."),
          QStringLiteral("Tailscale isn't running on this computer. Install it (tailscale.com/download/linux), start "
                         "its service (sudo systemctl enable --now tailscaled) and let your user drive it (sudo "
                         "tailscale set --operator=$USER): Tavernel connects as soon as it answers.")};
}

// The platform is fixed at compile time. The set is built on the first call, and the reference
// stays valid until the program ends.
const PlatformWords& words() {
#ifdef Q_OS_MACOS
  static const PlatformWords running = wordsFor(true);
#else
  static const PlatformWords running = wordsFor(false);
#endif
  return running;
}

}  // namespace tavernel
