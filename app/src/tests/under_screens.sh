#!/bin/sh
# The windows on real screen sizes: for each of 1280 x 720, 1366 x 768 and 1920 x 1080 pixels, an
# X server (Xvfb) with a window manager (openbox), and the OnScreen tests in a process at scale 1
# and in another at scale 2; the screenshots go to app-screenshots/screens/.
# Usage: under_screens.sh TEST_PROGRAM LEAK_SUPPRESSIONS
set -eu
here=$(dirname "$0")
for screen in 1280x720 1366x768 1920x1080; do
  sh "$here/under_window_manager.sh" "$1" "$2" "$screen" "OnScreen.*" screens
done
