/*
 * Supplies user-facing phrases in two variants, Mac and everything else, and builds two messages
 * from the set a caller passes. platform_words_for takes the choice as an argument, so both
 * variants can be had on either platform; platform_words fixes it at compile time.
 */
#include "morvel_core/platform_words.hpp"

namespace morvel_core {

PlatformWords platform_words_for(bool mac) {
  if (mac) {
    return {"this Mac", "This Mac", "the built-in Tailscale connection", "built in; no Tailscale app needed",
            "Tailscale Serve proxies phones to it"};
  }
  return {"this computer", "This computer", "the tailnet helper, through tailscaled,",
          "through the tailscaled daemon, which must be running",
          "the tailnet helper, through tailscaled, passes phones' requests to it"};
}

const PlatformWords& platform_words() {
#if defined(__APPLE__)
  static const PlatformWords running = platform_words_for(true);
#else
  static const PlatformWords running = platform_words_for(false);
#endif
  return running;
}

// `relay` has to read as a singular subject, since "passes" follows it.
std::string loopback_note(const PlatformWords& words) {
  return std::string(words.this_computer) + " only; " + std::string(words.relay) + " passes phones' requests to it";
}

std::string bind_refusal(const PlatformWords& words) {
  return "use 127.0.0.1 (" + std::string(words.this_computer) + " only); " + std::string(words.proxy);
}

}  // namespace morvel_core
