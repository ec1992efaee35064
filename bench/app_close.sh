#!/usr/bin/env bash
# How long the window takes to close: the real program on the simulated driver, locked and
# logging data (so the close also writes the held-back samples), ended as a stop signal ends it
# (the window's own close), N times. Prints each time from the signal to the process's exit and
# the samples the probe found unwritten at the end (must be 0).
# Usage: KPX_BUILD_DIR=build bench/app_close.sh [N [kpx-sim fault options...]]
#   e.g. bench/app_close.sh 5 --fault stall --fault-on SLAVE,STATUS   (closed while the driver
#        does not answer: the window waits in an exchange or probes a lost link)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
use_build_dir
runs="${1:-5}"
shift || true
start_sim "$build" "$@"
work=$(mktemp -d)
trap 'kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; rm -rf "$work" "$sim_log"' EXIT
host="${address%:*}"
port="${address#*:}"
exec 3<>"/dev/tcp/$host/$port"
for command in TEC,ON CURRENT,ON SLAVE,LOCK; do
  printf '%s\r\n' "$command" >&3
  read -r -t 5 reply <&3
done
for run in $(seq "$runs"); do
  probe="$work/probe.$run"
  QT_QPA_PLATFORM=offscreen HOME="$work" XDG_CONFIG_HOME="$work/config" KPX_PROBE="$probe" \
    KPX_PROBE_DATALOG="$work/samples.$run.csv" "$build/src/kpx_app/kpx_app" "$address" \
    >/dev/null 2>&1 &
  pid=$!
  # Closed while reports arrive and samples are held back (or, with a fault, after 4 s).
  for _ in $(seq 80); do
    n=$(grep -c ' report' "$probe" 2>/dev/null || true)
    [ "${n:-0}" -ge 12 ] && break
    sleep 0.05
  done
  start=$(date +%s.%N)
  kill -TERM "$pid"
  wait "$pid" || true
  end=$(date +%s.%N)
  unwritten=$(awk '$2 == "end" { print $4 }' "$probe")
  printf 'run %d: closed in %.3f s, unwritten samples %s\n' "$run" "$(echo "$end - $start" | bc)" \
    "${unwritten:-?}"
done
