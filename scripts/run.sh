#!/usr/bin/env bash
# Installs what is missing, builds, starts the simulated driver and opens the program's window on
# it; the simulator ends when the window closes.
# Usage: scripts/run.sh [ADDRESS]   (with an address, the program talks to that driver instead)
#        scripts/run.sh --factory   (internal mode: the simulated driver with a simulated spectrum
#                                    analyser and wavemeter coupled to it, and the factory panel)
# Without a display ($DISPLAY and $WAYLAND_DISPLAY unset) the window runs under xvfb-run.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
# KPX_BUILD_DIR: use an existing build folder as it is (no installing, no building).
use_build_dir

address="${1:-}"
if [ "$address" = "--factory" ]; then
  aliases="$(mktemp --suffix=.visa)"
  start_sim "$build" --qnt --qnt-port 0 --analyser-port 0 --visa-aliases "$aliases"
  trap 'kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; rm -f "$sim_log" "$aliases"' EXIT
  echo "Simulated driver on $address, wavemeter on $qnt_address, analyser listed in $aliases"
  app=("$build/src/kpx_app/kpx_app" --juv --qnt "$qnt_address" --visa-aliases "$aliases" "$address")
else
  if [ -z "$address" ]; then
    start_sim "$build"
    echo "Simulated driver on $address"
  fi
  app=("$build/src/kpx_app/kpx_app" "$address")
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: the window runs on a virtual X server (xvfb-run) and is not visible."
  echo "Press Ctrl+C to end it."
  xvfb-run -a "${app[@]}"
else
  "${app[@]}"
fi
