#include "tavernel_core/platform_words.hpp"

namespace tavernel {

PlatformWords wordsFor(bool mac) {
  if (mac) {
    return {QStringLiteral("this Mac"), QStringLiteral("This Mac"), QStringLiteral("the menu bar"),
            QStringLiteral("Your iPhone reaches Tavernel through Tailscale, built into Tavernel: only your own signed-in "
                           "devices can open it, and it's never on the public internet."),
            QStringLiteral("Tavernel has Tailscale built in: a free private network between your own devices, never the "
                           "public internet. There's nothing to install. Sign in once and your phone can reach this Mac "
                           "from anywhere."),
            QString()};
  }
  return {QStringLiteral("this computer"), QStringLiteral("This computer"), QStringLiteral("the system tray"),
          QStringLiteral("Your phone reaches Tavernel through Tailscale, which runs on this computer as its Tailscale "
                         "service: only your own signed-in devices can open it, and it's never on the public internet."),
          QStringLiteral("Tavernel reaches your phone through Tailscale: a free private network between your own devices, "
                         "never the public internet. It uses this computer's Tailscale service, so install Tailscale "
                         "here first. Sign in once and your phone can reach this computer from anywhere."),
          QStringLiteral("Tailscale isn't running on this computer. Install it (tailscale.com/download/linux), start "
                         "its service (sudo systemctl enable --now tailscaled) and let your user drive it (sudo "
                         "tailscale set --operator=$USER): Tavernel connects as soon as it answers.")};
}

const PlatformWords& words() {
#ifdef Q_OS_MACOS
  static const PlatformWords running = wordsFor(true);
#else
  static const PlatformWords running = wordsFor(false);
#endif
  return running;
}

}  // namespace tavernel
