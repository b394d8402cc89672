#pragma once
// The words the app uses for the computer it runs on and for the place of its icon: the desktop's
// own ("this computer", "the system tray" on Linux; "this Mac", "the menu bar" on macOS).

#include <QString>

namespace tavernel {

struct PlatformWords {
  QString thisComputer;  // "this computer"
  QString ThisComputer;  // at the start of a sentence
  QString iconPlace;     // "the system tray"
};

PlatformWords wordsFor(bool mac);
// The running platform's words.
const PlatformWords& words();

}  // namespace tavernel
