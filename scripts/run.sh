#!/usr/bin/env bash
# Installs what is missing, builds, starts the simulated driver and runs the program against it.
# Usage: scripts/run.sh [ADDRESS]   (with an address, the program talks to that driver instead)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh default >/dev/null

address="${1:-}"
if [ -z "$address" ]; then
  log=$(mktemp)
  build/sim/kpx-sim --port 0 >"$log" 2>&1 &
  sim_pid=$!
  trap 'kill "$sim_pid" 2>/dev/null || true; rm -f "$log"' EXIT
  for _ in $(seq 100); do
    address=$(sed -n 's/.*listening on \([0-9.]*:[0-9]*\).*/\1/p' "$log" | head -n 1)
    [ -n "$address" ] && break
    sleep 0.05
  done
  [ -n "$address" ] || { cat "$log"; echo "simulator did not start" >&2; exit 1; }
  echo "Simulated driver on $address"
fi
build/src/kpx_app/kpx_app "$address"
