#!/usr/bin/env bash
# Start-up and idle cost beside a peer: build/nuvelo-desktop and, when it is installed, Debian's nextcloud-desktop
# (a tray client with an embedded web engine), one after the other on one virtual X display, each on a private
# session bus whose StatusNotifierWatcher is bench_tray_ready (bench/tray_ready.cpp). Per program and round:
#   - milliseconds from the launch to its StatusNotifierItem registering with the watcher;
#   - after a settle time, PSS and USS (private memory) of every process of its tree, main window hidden;
#   - CPU seconds used by that tree over the next idle period.
# Then the medians over the rounds, and each of ours as a ratio to the peer's.
#
# Ours runs as at login: a stored key, --hidden, 1,000 watched folders, and a stand-in for the service that
# answers the window login (token, login page with its session cookie), the health check and the main window's
# page. The peer runs its first start, without an account: its account wizard opens and is closed (Escape), so
# it sits in the tray as ours does. Each run has a fresh HOME.
#
# Usage: bench/side_by_side.sh [rounds, default 3] [settle seconds, default 20] [idle seconds, default 60]
# Needs: xvfb, dbus, xdotool, python3. Without nextcloud-desktop it prints our figures alone.
# NUVELO_BENCH_PROGRAM names another build of the program to measure (an older one, for a before/after).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--one" ]; then
  mode=one
else
  mode=all
fi

if [ "$mode" = all ] && [ -z "${NUVELO_BENCH_INNER:-}" ]; then
  . scripts/build_env && configure_build build
  cmake --build build -j4 --target nuvelo-desktop bench_tray_ready >/dev/null
  if [ -z "${DISPLAY:-}" ]; then
    NUVELO_BENCH_INNER=1 exec xvfb-run -a -s "-screen 0 1280x800x24" bash "$0" "$@"
  fi
fi

tray_ready="$PWD/build/bench_tray_ready"

# ---- one program, one round; runs inside its own dbus-run-session ----
# Usage: side_by_side.sh --one nuvelo|peer WORK SETTLE IDLE RESULT_FILE
if [ "$mode" = one ]; then
  who="$2" work="$3" settle="$4" idle="$5" result="$6"
  home="$(mktemp -d "$work/home-$who-XXXXXX")"
  mkdir -p "$home/run" "$home/tmp"
  chmod 700 "$home/run"
  env_args=(HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache"
            XDG_DATA_HOME="$home/.local/share" TMPDIR="$home/tmp")
  if [ "$who" = nuvelo ]; then
    support="$home/Library/Application Support/io.nuvelo.desktop"
    mkdir -p "$support" "$home/Receipts"
    for i in $(seq -w 1 1000); do mkdir -p "$home/Receipts/$i"; done
    printf '{"api_base": "http://127.0.0.1:%s", "watch_folders": ["%s"], "autostart": false}' \
      "$(cat "$work/port")" "$home/Receipts" >"$support/config.json"
    printf 'bench-key' >"$support/api_key"
    chmod 600 "$support/api_key"
    command=("${NUVELO_BENCH_PROGRAM:-$PWD/build/nuvelo-desktop}" --hidden)
  else
    command=(nextcloud)
  fi

  coproc TRAY { exec env "${env_args[@]}" "$tray_ready" 60 -- "${command[@]}" 2>"$home/output"; }
  tray_pid=$TRAY_PID
  read -r pid <&"${TRAY[0]}"
  read -r ms <&"${TRAY[0]}" || ms=none
  if [ "$ms" = none ]; then
    echo "$who did not register its tray; its output:" >&2
    cat "$home/output" >&2
  fi

  if [ "$who" = peer ]; then
    # First start: the account wizard opens; closing it leaves the client in the tray.
    for _ in $(seq 1 200); do
      wizard="$(xdotool search --onlyvisible --name "Add Nextcloud account" 2>/dev/null | head -1 || true)"
      [ -n "$wizard" ] && break
      sleep 0.1
    done
    [ -n "$wizard" ] && xdotool windowfocus --sync "$wizard" key Escape 2>/dev/null || true
  fi

  # Every process below $1, itself included.
  tree_of() {
    local child
    echo "$1"
    for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do tree_of "$child"; done
  }
  # User plus system CPU of the whole tree, in clock ticks.
  tree_ticks() {
    local p sum=0 fields
    for p in $(tree_of "$pid"); do
      fields="$(sed 's/.*) //' "/proc/$p/stat" 2>/dev/null || true)"
      [ -n "$fields" ] && sum=$((sum + $(echo "$fields" | awk '{print $12 + $13}')))
    done
    echo "$sum"
  }

  sleep "$settle"
  : >"$result"
  for p in $(tree_of "$pid"); do
    [ -r "/proc/$p/smaps_rollup" ] || continue
    awk -v who="$who" -v p="$p" -v comm="$(cat "/proc/$p/comm" 2>/dev/null)" '
      /^Pss:/ {pss = $2} /^Private_Clean:/ {uss += $2} /^Private_Dirty:/ {uss += $2}
      END {printf "mem %s %s %s %d %d\n", who, p, comm, pss, uss}' "/proc/$p/smaps_rollup" >>"$result"
  done
  # Processes that end during the idle period take their ticks with them: the tree is read at both ends, so
  # a process that came and went in between is not counted (none does, in either program, once settled).
  before="$(tree_ticks)"
  sleep "$idle"
  after="$(tree_ticks)"
  echo "tray $who $ms" >>"$result"
  echo "cpu $who $(awk -v a="$before" -v b="$after" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.2f", (b - a) / hz}')" \
    >>"$result"

  kill -TERM "$tray_pid" 2>/dev/null || true
  wait "$tray_pid" 2>/dev/null || true
  kill -KILL -- "-$pid" 2>/dev/null || true
  exit 0
fi

# ---- the whole run ----
rounds="${1:-3}"
settle="${2:-20}"
idle="${3:-60}"
work="$(mktemp -d /tmp/nuvelo-side-by-side-XXXXXX)"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The stand-in service: the main window's page, the window login's token and login page (which sets the session
# cookie the login waits for), and the health check.
cat >"$work/service.py" <<'PY'
import http.server, sys
class Service(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args): pass
    def answer(self, status, body, kind, headers=()):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        for name, value in headers: self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        if self.path == "/api/v1/desktop/login-token":
            self.answer(200, '{"loginToken": "bench-token"}', "application/json")
        else:
            self.answer(404, "{}", "application/json")
    def do_GET(self):
        if self.path.startswith("/desktop/login"):
            self.answer(302, "", "text/plain", [("Location", "/"),
                        ("Set-Cookie", "next-auth.session-token=bench; Path=/; HttpOnly")])
        elif self.path.startswith("/api/v1/health"):
            self.answer(200, "{}", "application/json")
        else:
            self.answer(200, "<!doctype html><html><head><title>Nuvelo</title></head>"
                        "<body><h1>Nuvelo</h1><p>Receipts and invoices.</p></body></html>", "text/html")
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Service)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
coproc SERVICE { exec python3 "$work/service.py"; }
server_pid=$SERVICE_PID
read -r port <&"${SERVICE[0]}"
echo "$port" >"$work/port"

programs=(nuvelo)
if command -v nextcloud >/dev/null; then
  programs+=(peer)
else
  echo "nextcloud-desktop is not installed: our figures alone (apt-get install nextcloud-desktop for the peer)"
fi

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
printf '%-7s %5s %8s %8s %8s %7s  %s\n' program round "tray ms" "PSS MiB" "USS MiB" "CPU s" "PSS/USS MiB per process"
for round in $(seq 1 "$rounds"); do
  # Alternate who goes first, so a change of load during the run falls on both alike.
  order=("${programs[@]}")
  if [ $((round % 2)) -eq 0 ] && [ "${#programs[@]}" -eq 2 ]; then order=(peer nuvelo); fi
  for who in "${order[@]}"; do
    result="$work/round-$round-$who"
    dbus-run-session -- bash "$0" --one "$who" "$work" "$settle" "$idle" "$result" 2>>"$work/errors" >/dev/null
    awk -v round="$round" '
      $1 == "tray" { tray = $3 } $1 == "cpu" { cpu = $3 }
      $1 == "mem" { who = $2; pss += $5; uss += $6; procs = procs sprintf(" %s %.0f/%.0f", $4, $5 / 1024, $6 / 1024) }
      END { printf "%-7s %5s %8s %8.1f %8.1f %7s %s\n", who, round, tray, pss / 1024, uss / 1024, cpu, procs }
    ' "$result"
  done
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo

awk '
  function median(list,    n, a, i, j, t) {
    n = split(list, a, " ")
    if (n == 0) return "-"
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  function fmt(v) { return v == "-" ? v : sprintf("%.1f", v) }
  function row(name, ours, theirs) {
    if (theirs == "-" || theirs + 0 == 0) printf "%-38s %8s %8s %8s\n", name, fmt(ours), theirs, "-"
    else printf "%-38s %8s %8s %7.2fx\n", name, fmt(ours), fmt(theirs), ours / theirs
  }
  FNR == 1 { file++ }
  $1 == "tray" { tray[$2] = tray[$2] " " $3 }
  $1 == "cpu" { cpu[$2] = cpu[$2] " " $3 }
  $1 == "mem" {
    who[file] = $2; pss[file] += $5 / 1024; uss[file] += $6 / 1024
    if (!(file in mainpss)) { mainpss[file] = $5 / 1024; mainuss[file] = $6 / 1024 }
  }
  END {
    for (f = 1; f <= file; f++) {
      w = who[f]
      allpss[w] = allpss[w] " " pss[f]; alluss[w] = alluss[w] " " uss[f]
      allmainpss[w] = allmainpss[w] " " mainpss[f]; allmainuss[w] = allmainuss[w] " " mainuss[f]
    }
    printf "%-38s %8s %8s %8s\n", "median", "nuvelo", "peer", "ratio"
    row("process start -> tray registered, ms", median(tray["nuvelo"]), median(tray["peer"]))
    row("PSS, whole tree, MiB", median(allpss["nuvelo"]), median(allpss["peer"]))
    row("USS, whole tree, MiB", median(alluss["nuvelo"]), median(alluss["peer"]))
    row("PSS, main process, MiB", median(allmainpss["nuvelo"]), median(allmainpss["peer"]))
    row("USS, main process, MiB", median(allmainuss["nuvelo"]), median(allmainuss["peer"]))
    printf "%-38s %8s %8s %8s\n", "CPU over the idle period, s", median(cpu["nuvelo"]), median(cpu["peer"]), \
      (median(cpu["peer"]) + 0 > 0 ? sprintf("%.2fx", median(cpu["nuvelo"]) / median(cpu["peer"])) : "-")
  }
' "$work"/round-*
if grep -q "did not register" "$work/errors" 2>/dev/null; then
  echo
  grep -A20 "did not register" "$work/errors" | head -40
fi
