#!/usr/bin/env bash
# Builds, starts the simulated driver, opens the main window on it, switches TEC and current on
# and locks through the window's own buttons, waits for the stable lock and a few samples, and
# saves a picture of the window (Qt's offscreen platform: no display needed).
# Usage: scripts/screenshot.sh [OUTPUT.png]   (default docs/screenshot.png; the README's
#            annotated picture goes next to it, as OUTPUT with "-annotated" before ".png")
#        scripts/screenshot.sh --factory [OUTPUT.png]
#            internal mode with the simulated analyser and wavemeter, 1280 x 720 (default
#            docs/screenshot-factory.png)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
# KPX_BUILD_DIR: use an existing build folder as it is (no installing, no building).
use_build_dir
if [ "${1:-}" = "--factory" ]; then
  out="${2:-docs/screenshot-factory.png}"
  mkdir -p "$(dirname "$out")"
  aliases="$(mktemp --suffix=.visa)"
  start_sim "$build" --qnt --qnt-port 0 --analyser-port 0 --visa-aliases "$aliases"
  trap 'kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; rm -f "$sim_log" "$aliases"' EXIT
  QT_QPA_PLATFORM=offscreen "$build/src/kpx_app/kpx_app_screenshot" --size 1280x720 --juv --qnt "$qnt_address" \
    --visa-aliases "$aliases" "$address" "$out" 30
else
  out="${1:-docs/screenshot.png}"
  mkdir -p "$(dirname "$out")"
  start_sim "$build"
  QT_QPA_PLATFORM=offscreen "$build/src/kpx_app/kpx_app_screenshot" \
    --annotated "${out%.png}-annotated.png" "$address" "$out" 30
fi
