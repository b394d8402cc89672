#pragma once
// The words the server's texts use for the computer it runs on and for how it joins the tailnet:
// "this Mac" and the built-in connection on macOS, "this computer" and the tailscaled daemon
// elsewhere.

#include <string>
#include <string_view>

namespace morvel_core {

struct PlatformWords {
  std::string_view this_computer;  // "this Mac"
  std::string_view This_computer;  // at the start of a sentence
  std::string_view relay;          // what passes phones' requests to the server
  std::string_view tailnet_link;   // how the computer is on the tailnet
  std::string_view proxy;          // how phones reach a server on loopback, as a clause
};

PlatformWords platform_words_for(bool mac);
// The running platform's words.
const PlatformWords& platform_words();
// Why the server listens on loopback only: "this computer only; the tailnet helper, through
// tailscaled, passes phones' requests to it" (the starter file's note and the bind error alike).
std::string loopback_note(const PlatformWords& words);
// The refusal of a bind address off loopback: "use 127.0.0.1 (this Mac only); Tailscale Serve
// proxies phones to it" on macOS, the same shape with this computer's words elsewhere.
std::string bind_refusal(const PlatformWords& words);

}  // namespace morvel_core
