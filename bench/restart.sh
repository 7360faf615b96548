#!/usr/bin/env bash
# The restart benchmark (bench/restart_kept.cpp) with the real program: a start of build/nuvelo-desktop with 1,000
# kept documents in its watched folder, then the same start and a settings save with the uploader and watcher tasks
# in process. Without a display it runs itself under a private session bus and a virtual X display.
# Usage: bench/restart.sh [documents, default 1000] [records, default 20000]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${NUVELO_BENCH_INNER:-}" ] && { [ -z "${DISPLAY:-}" ] || [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; }; then
  . scripts/build_env && configure_build build
  cmake --build build -j"$(nproc)" --target nuvelo-desktop bench_restart_kept >/dev/null
  # What the helper daemons of the private bus and display print (the accessibility bus, the notification
  # daemon, the bus itself) goes nowhere: they write where the bus was started. The benchmark's own output comes
  # back through descriptors 3 and 4.
  exec 3>&1 4>&2
  NUVELO_BENCH_INNER=1 exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" bash "$0" "$@" >/dev/null 2>&1
fi
[ -n "${NUVELO_BENCH_INNER:-}" ] && exec 1>&3 2>&4 3>&- 4>&-
build/bench_restart_kept --program "${1:-1000}" "${2:-20000}"
echo
build/bench_restart_kept "${1:-1000}" "${2:-20000}"
