#include "morvel_core/platform_words.hpp"

namespace morvel_core {

PlatformWords platform_words_for(bool mac) {
  if (mac) return {"this Mac", "This Mac", "the built-in Tailscale connection", "built in; no Tailscale app needed"};
  return {"this computer", "This computer", "the tailnet helper, through tailscaled,",
          "through the tailscaled daemon, which must be running"};
}

const PlatformWords& platform_words() {
#if defined(__APPLE__)
  static const PlatformWords running = platform_words_for(true);
#else
  static const PlatformWords running = platform_words_for(false);
#endif
  return running;
}

std::string loopback_note(const PlatformWords& words) {
  return std::string(words.this_computer) + " only; " + std::string(words.relay) + " passes phones' requests to it";
}

}  // namespace morvel_core
