#!/usr/bin/env bash
# The main window against the simulator (each in a process of its own, offscreen): time from
# the process start to the first report shown, CPU while polling unlocked, locked, and locked
# with the window minimised (no redraws; redraws are counted in every phase), peak
# memory; then the real program under /usr/bin/time -v for its peak memory.
# Usage: bench/app_cpu.sh [SECONDS per phase] [BUILD_DIR]
set -euo pipefail
seconds="${1:-30}"
build="${2:-$(dirname "$0")/../build}"
. "$(dirname "$0")/../scripts/common.sh"
start_sim "$build"

export QT_QPA_PLATFORM=offscreen
start_ms=$(date +%s%3N)
out=$("$build/bench/bench_app" "$address" "$seconds" 2>/dev/null)
echo "$out"
first=$(sed -n 's/first report shown at epoch ms: //p' <<<"$out")
echo "first report shown (from process start): $((first - start_ms)) ms"

echo "kpx_app for ${seconds} s under /usr/bin/time -v:"
/usr/bin/time -v timeout -s TERM "$seconds" "$build/src/kpx_app/kpx_app" "$address" 2>&1 >/dev/null |
  grep -E "Maximum resident|User time|System time|Elapsed" || true
