#include "tavernel_core/platform_words.hpp"

namespace tavernel {

PlatformWords wordsFor(bool mac) {
  if (mac) return {QStringLiteral("this Mac"), QStringLiteral("This Mac"), QStringLiteral("the menu bar")};
  return {QStringLiteral("this computer"), QStringLiteral("This computer"), QStringLiteral("the system tray")};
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
