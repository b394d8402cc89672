#!/bin/sh
# Tests on a real X server with a real window manager (Xvfb and openbox), in a process of their own
# at scale 1 and in another at scale 2; the screenshots go to app-screenshots/SHOTS/.
# Usage: under_window_manager.sh TEST_PROGRAM LEAK_SUPPRESSIONS [SCREEN [FILTER [SHOTS]]]
# (by default a 1280x800 screen, the window manager's tests and the keyboard's, and openbox/)
set -eu
screen=${3:-1280x800}
filter=${4:-"WindowManager.*:SetupWindow.AfterContinue*:SetupWindow.TheFocus*:SetupWindow.ARefresh*:TrayHost.TheDonePage*:AppShell.AFailedOpener*:DeviceRequest.ALongLogin*:DeviceRequest.AllowWindowOpens*:DeviceRequest.ReturnAllows*:SettingsWindow.KeyboardReturn*:TrayMenu.FallbackWindowKeeps*"}
export QT_QPA_PLATFORM=xcb TAVERNEL_SCREENSHOT_DIR=${5:-openbox} LSAN_OPTIONS="suppressions=$2"
unset WAYLAND_DISPLAY QT_SCALE_FACTOR
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# openbox keeps its session files under the XDG folders: a scratch home for them.
export XDG_CONFIG_HOME="$scratch/config" XDG_CACHE_HOME="$scratch/cache" XDG_DATA_HOME="$scratch/data"
xvfb-run -a -s "-screen 0 ${screen}x24" sh -c '
  openbox --sm-disable >"$1/openbox.log" 2>&1 &
  wm=$!
  status=0
  out=$("$0" --gtest_filter="$2" 2>&1) || status=$?
  if [ "$status" -eq 0 ]; then
    out="$out
$(QT_SCALE_FACTOR=2 "$0" --gtest_filter="$2" 2>&1)" || status=$?
  fi
  kill "$wm" 2>/dev/null || true
  wait "$wm" 2>/dev/null || true
  printf "%s\n" "$out"
  if [ "$status" -ne 0 ]; then cat "$1/openbox.log"; echo "failed under openbox on $3"; exit 1; fi
  case "$out" in
    *SKIPPED*|*"0 tests"*) cat "$1/openbox.log"; echo "did not run under openbox on $3"; exit 1 ;;
  esac' "$1" "$scratch" "$filter" "$screen"
