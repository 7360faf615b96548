#!/usr/bin/env bash
# Watcher benchmarks: the scan against find on the same tree, watch set-up, and the idle cost of watching.
# Usage: bench/watcher.sh [idle-seconds]   (default 30)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/build_env && configure_build build
cmake --build build -j"$(nproc)" --target bench_watcher_scan bench_watcher_idle >/dev/null
build/bench_watcher_scan
build/bench_watcher_idle "${1:-30}"
