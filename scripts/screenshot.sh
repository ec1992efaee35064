#!/usr/bin/env bash
# Builds, starts the simulated driver, opens the main window on it, switches TEC and current on
# and locks through the window's own buttons, waits for the stable lock and a few samples, and
# saves a picture of the window (Qt's offscreen platform: no display needed).
# Usage: scripts/screenshot.sh [OUTPUT.png]   (default docs/screenshot.png)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
# KPX_BUILD_DIR: use an existing build folder as it is (no installing, no building).
use_build_dir
out="${1:-docs/screenshot.png}"
mkdir -p "$(dirname "$out")"

start_sim "$build"

QT_QPA_PLATFORM=offscreen "$build/src/kpx_app/kpx_app_screenshot" "$address" "$out" 30
