#!/usr/bin/env bash
# Why a server started under libfaketime with the clock set back may sit on a timer that is due: the
# two ways an Asio event loop arms its timerfd (CLOCK_MONOTONIC), a relative wait for the next timer
# and an absolute 1 ns for a timer whose time has come, plain and under `faketime -f -1d`. Under
# libfaketime the absolute one doesn't fire (the tool shifts absolute timerfd times), whatever
# FAKETIME_DONT_FAKE_MONOTONIC says, so a due timer waits until something else wakes the loop.
#   bench/faketime_timer_probe.sh      (needs gcc and Debian's faketime)
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/probe.c" <<'C'
#include <poll.h>
#include <stdio.h>
#include <sys/timerfd.h>
int main(void) {
  const struct { const char* name; int flags; struct timespec value; } arms[] = {
      {"relative 1 s", 0, {1, 0}}, {"absolute 1 ns (due now)", TFD_TIMER_ABSTIME, {0, 1}}};
  for (int i = 0; i < 2; ++i) {
    int fd = timerfd_create(CLOCK_MONOTONIC, 0);
    struct itimerspec at = {{0, 0}, arms[i].value};
    timerfd_settime(fd, arms[i].flags, &at, NULL);
    struct pollfd p = {fd, POLLIN, 0};
    printf("  %s: %s\n", arms[i].name, poll(&p, 1, 3000) == 1 ? "fired" : "not fired in 3 s");
  }
  return 0;
}
C
gcc -O1 -o "$work/probe" "$work/probe.c"
echo "plain:"
"$work/probe"
echo "faketime -f -1d:"
faketime -f -1d "$work/probe"
echo "faketime -f -1d, FAKETIME_DONT_FAKE_MONOTONIC=1:"
FAKETIME_DONT_FAKE_MONOTONIC=1 faketime -f -1d "$work/probe"
