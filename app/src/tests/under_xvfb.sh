#!/bin/sh
# The widgets' screenshot tests on a real X server (Xvfb and Qt's xcb platform), each test in a
# process of its own so that its scale stays its own; the screenshots go to app-screenshots/xvfb/.
# Usage: under_xvfb.sh TEST_PROGRAM LEAK_SUPPRESSIONS
set -eu
export QT_QPA_PLATFORM=xcb TAVERNEL_SCREENSHOT_DIR=xvfb LSAN_OPTIONS="suppressions=$2"
unset WAYLAND_DISPLAY
exec xvfb-run -a -s "-screen 0 1280x800x24" sh -c '
  for t in TrayMenu.ScreenshotsOfEachStateAndTheFallbackWindow TrayMenu.ScreenshotsAtScaleTwo \
           DeviceRequest.AllowWindowOpensOnceAllowsOnReturnAndClosesOnEscape DeviceRequest.AllowWindowAtScaleTwo \
           DeviceRequest.TheMenuWorksFromTheKeyboard QRCode.ViewReadsBackAsTheAddress \
           TrayHost.ALateTrayHostIsAdoptedAndALeftClickOpensTheMenu TrayMenu.TrayLeftClickAndPanelsThatComeAndGo \
           TrayMenu.FallbackWindowKeepsFocusStaysClosedAndHonoursItsShortcuts TrayMenu.ShortcutsShowOnlyWhereTheyFire \
           DeviceRequest.TheFocusStaysInAFieldBeingTypedIn DeviceRequest.ReturnAllowsInAFreshAllowWindowOverAnotherWindow \
           SetupWindow.ARefreshKeepsWhereTheUserScrolled SetupWindow.ARefreshKeepsWhereTheUserScrolledAtScaleTwo \
           SettingsWindow.KeyboardReturnSavesEscapeKeepsTheWindow AppShell.AFailedOpenerIsReportedWithThePathToOpenByHand; do
    out=$("$0" --gtest_filter="$t" 2>&1) || { printf "%s\n" "$out"; echo "$t failed under Xvfb"; exit 1; }
    case "$out" in
      *"PASSED  ] 1 test"*) echo "$t passed under Xvfb" ;;
      *) printf "%s\n" "$out"; echo "$t did not run"; exit 1 ;;
    esac
  done' "$1"
