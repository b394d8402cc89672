#pragma once
// The words the app uses for the computer it runs on and for the place of its icon: the desktop's
// own ("this computer", "the system tray" on Linux; "this Mac", "the menu bar" on macOS); and how
// the phone reaches it, true for the build that shows it: on Linux the helper drives the system's
// Tailscale service, which the user installs; the Mac's copy has Tailscale built in.

#include <QString>

namespace tavernel {

struct PlatformWords {
  QString thisComputer;  // "this computer"
  QString ThisComputer;  // at the start of a sentence
  QString iconPlace;     // "the system tray"
  QString phoneIntro;    // the Phone tab's first line
  QString tailnetIntro;  // below the setup wizard's "Connect your phone"
  // What to install and start when no Tailscale service answers; empty where Tailscale is built in.
  QString noTailnetService;
};

PlatformWords wordsFor(bool mac);
// The running platform's words.
const PlatformWords& words();

}  // namespace tavernel
