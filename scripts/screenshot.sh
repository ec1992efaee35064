#!/usr/bin/env bash
# Builds, starts the simulated driver, opens the main window on it, switches TEC and current on
# and locks through the window's own buttons, waits for the stable lock and a few samples, and
# saves a picture of the window (Qt's offscreen platform: no display needed).
# Usage: scripts/screenshot.sh [OUTPUT.png]   (default docs/screenshot.png)
set -euo pipefail
cd "$(dirname "$0")/.."
# KPX_BUILD_DIR: use an existing build folder as it is (no installing, no building).
build="${KPX_BUILD_DIR:-}"
if [ -z "$build" ]; then
  scripts/setup.sh default >/dev/null
  build=build
fi
out="${1:-docs/screenshot.png}"
mkdir -p "$(dirname "$out")"

log=$(mktemp)
"$build/sim/kpx-sim" --port 0 >"$log" 2>&1 &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; rm -f "$log"' EXIT
address=""
for _ in $(seq 100); do
  address=$(sed -n 's/.*listening on \([0-9.]*:[0-9]*\).*/\1/p' "$log" | head -n 1)
  [ -n "$address" ] && break
  sleep 0.05
done
[ -n "$address" ] || { cat "$log"; echo "simulator did not start" >&2; exit 1; }

QT_QPA_PLATFORM=offscreen "$build/src/kpx_app/kpx_app_screenshot" "$address" "$out" 30
