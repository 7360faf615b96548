#!/usr/bin/env bash
# Start-up to tray ready, and the memory of the running program with its main window hidden: its own RSS and
# that of WebKit's processes. A key is stored and the program starts with --hidden, as it does at login.
# Usage: bench/startup.sh [runs, default 3] [settle seconds before measuring memory, default 10]
# It runs itself under a private session bus, whose StatusNotifierWatcher is bench_tray_ready (a watcher already
# on the user's bus would take the registration), and under a virtual X display when there is none.
# bench/side_by_side.sh measures the same beside a peer program.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${NUVELO_BENCH_INNER:-}" ]; then
  . scripts/build_env && configure_build build
  cmake --build build -j4 --target nuvelo-desktop bench_tray_ready >/dev/null
  # What the helper daemons of the private bus and display print (the accessibility bus, the bus itself) goes
  # nowhere: they write where the bus was started. The benchmark's own output comes back through descriptors 3
  # and 4.
  exec 3>&1 4>&2
  if [ -z "${DISPLAY:-}" ]; then
    NUVELO_BENCH_INNER=1 exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" bash "$0" "$@" >/dev/null 2>&1
  fi
  NUVELO_BENCH_INNER=1 exec dbus-run-session -- bash "$0" "$@" >/dev/null 2>&1
fi
exec 1>&3 2>&4 3>&- 4>&-
runs="${1:-3}"
settle="${2:-10}"
program="$PWD/build/nuvelo-desktop"
tray_ready="$PWD/build/bench_tray_ready"

work="$(mktemp -d /tmp/nuvelo-bench-XXXXXX)"
server_pid=""
tray_pid=""
cleanup() {
  [ -n "$tray_pid" ] && kill "$tray_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A local stand-in for the service, so the hidden main window loads a page as it would at login.
mkdir -p "$work/site"
echo '<html><body>Nuvelo</body></html>' >"$work/site/index.html"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work/site" >/dev/null 2>&1 &
server_pid=$!

# Every process below $1, itself included.
tree_of() {
  local pid="$1" child
  echo "$pid"
  for child in $(ps -o pid= --ppid "$pid"); do tree_of "$child"; done
}

rss_kib() { ps -o rss= -p "$1" 2>/dev/null | tr -d ' ' || true; }

printf '%-4s %14s %14s %14s %s\n' run "tray-ready ms" "program MiB" "WebKit MiB" "WebKit processes"
for run in $(seq 1 "$runs"); do
  home="$work/home-$run"
  support="$home/Library/Application Support/io.nuvelo.desktop"
  mkdir -p "$support" "$home/run"
  chmod 700 "$home/run"
  printf '{"api_base": "http://127.0.0.1:%s", "watch_folders": [], "autostart": false}' "$port" >"$support/config.json"
  printf 'bench-key' >"$support/api_key"
  chmod 600 "$support/api_key"

  # The watcher starts the program and says when its tray has registered (see bench/tray_ready.cpp).
  coproc TRAY { exec env HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_CONFIG_HOME="$home/.config" \
    XDG_CACHE_HOME="$home/.cache" XDG_DATA_HOME="$home/.local/share" \
    "$tray_ready" 60 -- "$program" --hidden 2>"$work/out-$run"; }
  tray_pid=$TRAY_PID
  read -r program_pid <&"${TRAY[0]}" || program_pid=""
  read -r ready_ms <&"${TRAY[0]}" || ready_ms=none
  if [ -z "$program_pid" ] || [ "$ready_ms" = none ]; then
    echo "the program ended early or never showed its tray:"; cat "$work/out-$run"; exit 1
  fi

  sleep "$settle"
  own=$(rss_kib "$program_pid")
  webkit=0
  names=""
  for pid in $(tree_of "$program_pid"); do
    [ "$pid" = "$program_pid" ] && continue
    comm="$(ps -o comm= -p "$pid" 2>/dev/null || true)"
    case "$comm" in
      WebKit*) webkit=$((webkit + $(rss_kib "$pid"))); names="$names $comm" ;;
    esac
  done
  printf '%-4s %14s %14.1f %14.1f %s\n' "$run" "$ready_ms" "$(echo "$own/1024" | bc -l)" \
    "$(echo "$webkit/1024" | bc -l)" "${names# }"

  kill "$tray_pid" 2>/dev/null || true  # ends the program's process group, then itself
  wait "$tray_pid" 2>/dev/null || true
  tray_pid=""
done
